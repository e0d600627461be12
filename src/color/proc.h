// The colour subsystem in one include: the image-processing component, the
// quantizer, resampling and the palette helpers, each in its own header.
#pragma once
#include "color/image_processing.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "color/resample.h"
