/*
 * Declares the rename steps that the service's conversion methods combine. The common steps come
 * first, then the one step for the event's own type or kind. Each step also writes its new keys
 * when the old ones are missing, as null, so it should run only on events it is meant for.
 */
#pragma once
// Events of the older, nested layout renamed to the flat keys of the V2 schema. Each step
// works on an event already flattened with "_" and changes it in place.
#include "sharedutil/json/object.h"

namespace tarvodata::internal::app::supplier::event {

void convertCommonFieldsToV2Schema(sharedutil::json::Object& e);
// Includes the common fields step and adds the detector's type, id and name.
void convertCommonEventFieldsToV2Schema(sharedutil::json::Object& e);
// Includes the common fields step and adds the archive's id and name.
void convertCommonAlertFieldsToV2Schema(sharedutil::json::Object& e);
void convertPeopleEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertOneLineEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertQueueLengthEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertQueueDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertFaceAppearedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertPlateRecognizedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertListedLprDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertListedFaceDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertEvasionDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertNoHeadSegmentDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertNoBodySegmentDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertNoHipsSegmentDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertNoHandSegmentDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertNoFootSegmentDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertNoOtherSegmentDetectedEventFieldsToV2Schema(sharedutil::json::Object& e);
void convertAlertEventFieldsToV2Schema(sharedutil::json::Object& e);
// Needs the common alert step beside it for server, camera and time.
void convertAlertStateEventFieldsToV2Schema(sharedutil::json::Object& e);

}  // namespace tarvodata::internal::app::supplier::event
