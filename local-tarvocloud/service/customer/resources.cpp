#include "local-tarvocloud/service/customer/resources.h"

namespace local_tarvocloud::service::customer {

model::SiteResourcesSupervisor CalcResources(int64_t face, int64_t tracker, int64_t const_rec, int64_t emd,
                                             int64_t people_counter, int64_t lpr, int64_t archive_days,
                                             const model::SiteResources& r) {
  model::SiteResourcesSupervisor s;
  s.CPUMHZ = face * r.CamWithFaceCpuMhz + tracker * r.CamWithTrackerCpuMhz + const_rec * r.CamWithConstRecCpuMhz +
             emd * r.CamWithEmdDetectorCpuMhz + people_counter * r.CamWithPeopleCounterCpuMhz +
             lpr * r.CamWithLPRDetectorCpuMhz;
  s.ArchiveSize =
      archive_days * (face * r.CamWithFaceArchOneDayGB + tracker * r.CamWithTrackerArchOneDayGB +
                      const_rec * r.CamWithConstRecArchOneDayGB + emd * r.CamWithEmdDetectorArchOneDayGB +
                      people_counter * r.CamWithPeopleCounterArchOneDayGB + lpr * r.CamWithLPRDetectorArchOneDayGB);
  s.PortSpan = CalcPortSpan(face, tracker, const_rec, emd, people_counter, lpr);
  return s;
}

int64_t CalcPortSpan(int64_t face, int64_t tracker, int64_t const_rec, int64_t emd, int64_t people_counter,
                     int64_t lpr) {
  constexpr int64_t kMin = 50;
  bool detecting = face > 0 || tracker > 0 || emd > 0 || people_counter > 0 || lpr > 0;
  if (!detecting && const_rec <= 0) return kMin;
  int64_t span = 30 + (detecting ? 2 : 0) + 2 * (face + tracker + const_rec + emd + people_counter + lpr) + 3;
  return span < kMin ? kMin : span;
}

}  // namespace local_tarvocloud::service::customer
