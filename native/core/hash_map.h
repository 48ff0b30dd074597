// The hash and the table under their earlier header name, until the graph code includes
// flat_table.h itself.
#pragma once

#include "flat_table.h"
