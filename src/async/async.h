#pragma once

#include "async/blocking.h"
#include "async/combinators.h"
#include "async/primitives.h"
#include "async/run.h"
#include "async/signal.h"
#include "async/task.h"
