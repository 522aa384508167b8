#include <unicode/uchar.h>

#include "local-tarvocloud/service/user/user.h"
#include "platform/core/utf8.h"

namespace local_tarvocloud::service::user {

bool MatchPasswordCharRequirements(std::string_view password) {
  size_t count = 0;
  bool upper = false, lower = false, digit = false, symbol = false;
  for (size_t i = 0; i < password.size();) {
    size_t n = 1;
    int32_t r = core::utf8::DecodeRune(password, i, &n);
    if (n == 0) n = 1;
    i += n;
    count++;
    if (r < 0) continue;  // a byte that is no UTF-8 counts, in no class
    switch (u_charType(r)) {
      case U_UPPERCASE_LETTER:
      case U_TITLECASE_LETTER:
        upper = true;
        break;
      case U_LOWERCASE_LETTER:
        lower = true;
        break;
      case U_DECIMAL_DIGIT_NUMBER:
        digit = true;
        break;
      case U_DASH_PUNCTUATION:
      case U_START_PUNCTUATION:
      case U_END_PUNCTUATION:
      case U_CONNECTOR_PUNCTUATION:
      case U_OTHER_PUNCTUATION:
      case U_INITIAL_PUNCTUATION:
      case U_FINAL_PUNCTUATION:
      case U_MATH_SYMBOL:
      case U_CURRENCY_SYMBOL:
      case U_MODIFIER_SYMBOL:
      case U_OTHER_SYMBOL:
        symbol = true;
        break;
      default:
        break;
    }
  }
  return count >= 8 && upper && lower && digit && symbol;
}

}  // namespace local_tarvocloud::service::user
