// The host collectors and history samplers that the scheduler calls.
#pragma once

#include "agent/collectors/cpustat.h"
#include "agent/collectors/dfstat.h"
#include "agent/collectors/ifstat.h"
#include "agent/collectors/iostat.h"
#include "agent/collectors/memload.h"
