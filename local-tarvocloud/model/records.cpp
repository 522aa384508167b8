#include "local-tarvocloud/model/records.h"

#include <algorithm>

#include "local-tarvocloud/model/records_fields.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::model {

bool User::HasEmail() const { return !core::strings::TrimSpace(Email).empty(); }

bool User::IsPopulated() const {
  return !Title.empty() && !Password.empty() && !Salt.empty() && !Email.empty() && !Locale.empty();
}

void User::AddOldPassword(const std::string& hash) {
  if (!OldPasswords || OldPasswords->empty()) OldPasswords.emplace(kOldPasswordsLength, "");
  std::rotate(OldPasswords->rbegin(), OldPasswords->rbegin() + 1, OldPasswords->rend());
  OldPasswords->front() = hash;
}

bool User::IsPasswordUsed(const std::string& hash) const {
  return OldPasswords && std::find(OldPasswords->begin(), OldPasswords->end(), hash) != OldPasswords->end();
}

namespace {
// Six decimal digits from the secure source; bytes of 250 and above are drawn again so
// every digit is equally likely.
std::string SixDigits() {
  std::string out;
  while (out.size() < 6) {
    for (unsigned char b : core::RandomBytes(8)) {
      if (b >= 250) continue;
      out.push_back(static_cast<char>('0' + b % 10));
      if (out.size() == 6) break;
    }
  }
  return out;
}
}  // namespace

core::Result<OTP> NewOTP(long long lifetime_sec) {
  OTP o;
  o.Code = SixDigits();
  o.ExpiresAt = core::Now().Add(core::Duration(lifetime_sec * core::Second.Nanoseconds()));
  o.ExpireIntervalSec = lifetime_sec;
  return o;
}

core::Error OTP::GenAndSetNewCode() {
  Code = SixDigits();
  ExpiresAt = core::Now().Add(core::Duration(ExpireIntervalSec * core::Second.Nanoseconds()));
  return nullptr;
}

}  // namespace local_tarvocloud::model
