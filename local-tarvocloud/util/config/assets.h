#pragma once
// The built-in key assets (the folder assets/, embedded at build time).
#include "platform/core/asset.h"

namespace local_tarvocloud::util::config::assets {
core::AssetDir Files();
}
