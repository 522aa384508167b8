#pragma once
// Builds the MIME message of one e-mail from the HTML templates and logos on disk.
#include <map>
#include <string>

#include "local-tarvocloud/main/jobrunner/model/model.h"
#include "platform/core/core.h"
#include "platform/template/html.h"

namespace local_tarvocloud::main::jobrunner::sender {

inline constexpr std::string_view kMixed = "delimiter_mixed_336";
inline constexpr std::string_view kAlternative = "delimiter_alternative_336";
inline constexpr std::string_view kRelated = "delimiter_related_336";

// The headers that tell the reader who wrote and when.
struct Envelope {
  std::string from, from_name, to;
  core::Time date;
  std::string message_id;  // without the angle brackets
};

class EmailBodyComposer {
 public:
  // Loads every "<dir>/<name>.html" under path as "<dir name>/<name>.html" and every
  // logo.png (any case) as its directory's logo; "error init smtp sender with error: ..."
  // on any failure.
  static core::Result<EmailBodyComposer> New(const std::string& path);

  core::Result<std::string> Compose(const model::Email& e, const Envelope& env) const;

  std::map<std::string, tmpl::HTMLTemplate> templates;
  std::map<std::string, std::string> logos;  // directory name to base64 text
};

// "=?UTF-8?B?...?=" words for a header text that is not plain ASCII, else the text.
std::string EncodeHeaderWord(std::string_view text, size_t used);

}  // namespace local_tarvocloud::main::jobrunner::sender
