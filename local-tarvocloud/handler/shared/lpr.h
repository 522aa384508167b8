#pragma once
// Licence-plate lists: those the signed-in user's on-site servers hold, and a user's stored
// lists for the analytics program.
#include "local-tarvocloud/handler/shared/shared.h"

namespace local_tarvocloud::handler::shared {

// The lists of every live domain the user created, asked of each on-site server; a server
// that cannot be asked adds nothing.
void GetLPRList(TVCContext& c);
// The stored lists of the user of the query "userId", paged, as a bare array (null for none).
void GetLPRListsInternal(TVCContext& c);

}  // namespace local_tarvocloud::handler::shared
