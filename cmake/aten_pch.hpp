// Precompiled header for every translation unit that uses ATen.
#pragma once
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
