#pragma once
// The date and JSON conversions the events storage adds to the shared ones: a date column's
// value and a JSON or text column's value from any dynamic value.
#include <string>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "sharedutil/cast/cast.h"

namespace sharedutil::cast {

// A time as it is; a text "2006-01-02" as midnight UTC of that day (another text: the
// reading's error); anything else "unable to cast %#v of type %T to Time". References are
// followed to what they point at.
core::Result<core::Time> TryDate(const Value& v);

// Bytes and texts as they are; anything else as its JSON text ("null" for nothing).
// References are followed unless they point at a value with a text form of its own (a time)
// or an error.
core::Result<std::string> TryJSON(const Value& v);

}  // namespace sharedutil::cast
