// The host collectors and history samplers that the scheduler calls.
#pragma once

#include "agent/funcs/cpustat.h"
#include "agent/funcs/dfstat.h"
#include "agent/funcs/ifstat.h"
#include "agent/funcs/iostat.h"
#include "agent/funcs/memload.h"
