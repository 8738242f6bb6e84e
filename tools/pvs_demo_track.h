// pvs_demo_track.h -- the demo animations drawn in code: a race along a road, and a camera pan
#pragma once
#include "tools/pvs_encode.h"

namespace pvsdemo {

// 320 x 200: a camera pan over hills, then a still camera; the road scrolls towards the
// viewer all along, a car and a ball move across. Colours are exact 6-bit DAC levels.
pvsenc::Animation race_track(int frames);

// 320 x 200: the camera pans over a detailed landscape by 3 pixels a frame, a car
// crosses it.
pvsenc::Animation camera_pan(int frames);

}  // namespace pvsdemo
