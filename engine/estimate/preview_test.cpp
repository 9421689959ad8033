#include "engine/estimate/estimate.h"

#include <gtest/gtest.h>
