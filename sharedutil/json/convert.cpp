#include "sharedutil/json/convert.h"

#include "platform/json/json.h"
#include "sharedutil/json/object.h"

namespace sharedutil::cast {

core::Result<core::Time> TryDate(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::kRef && p->AsRef()) p = p->AsRef().get();
  switch (p->kind()) {
    case Kind::kTime:
      return p->AsTime();
    case Kind::kString:
      return ParseTime("2006-01-02", p->AsText());
    default:
      return core::errors::New("unable to cast " + p->GoSyntax() + " of type " + p->TypeName() + " to Time");
  }
}

core::Result<std::string> TryJSON(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::kRef && p->AsRef() && p->AsRef()->kind() != Kind::kTime &&
         p->AsRef()->kind() != Kind::kError)
    p = p->AsRef().get();
  switch (p->kind()) {
    case Kind::kBytes:
    case Kind::kString:
      return p->AsText();
    default:
      return ::json::TryMarshal(*p);
  }
}

}  // namespace sharedutil::cast
