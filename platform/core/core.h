#pragma once
// Everything of core in one include.
#include "platform/core/asset.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/fmt.h"
#include "platform/core/go.h"
#include "platform/core/panic.h"
#include "platform/core/result.h"
#include "platform/core/scope_exit.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
