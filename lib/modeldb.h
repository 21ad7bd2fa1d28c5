// modeldb: reading, walking and writing OpenFlight databases.
//
// The one header for users of the library.
#pragma once

#include "bfile/bfile.h"
#include "bfile/safe_output.h"
#include "init.h"
#include "model/loader.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/opcodes.h"
#include "model/salvage.h"
#include "model/state.h"
#include "model/writer.h"
#include "records/face.h"
#include "records/header.h"
#include "records/hierarchy.h"
#include "records/palette.h"
#include "records/records.h"
#include "records/vertex.h"
#include "records/vertex_list.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/progress.h"
#include "support/threads.h"
#include "support/usage.h"
