// The engine's precompiled headers and GoogleTest, for the test programs.
#pragma once

#include "cmake/pch/engine.h"

#include <gtest/gtest.h>
