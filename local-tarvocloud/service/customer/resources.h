#pragma once
// Sizing of a site described by camera counts, from the per-camera coefficients.
#include <cstdint>

#include "local-tarvocloud/model/site.h"

namespace local_tarvocloud::service::customer {

// CPU in MHz, archive in GB over the whole depth and the port span; CPUPercent and
// MemorySize stay 0.
model::SiteResourcesSupervisor CalcResources(int64_t face, int64_t tracker, int64_t const_rec, int64_t emd,
                                             int64_t people_counter, int64_t lpr, int64_t archive_days,
                                             const model::SiteResources& r);
// At least 50.
int64_t CalcPortSpan(int64_t face, int64_t tracker, int64_t const_rec, int64_t emd, int64_t people_counter,
                     int64_t lpr);

}  // namespace local_tarvocloud::service::customer
