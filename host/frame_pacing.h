#pragma once
// The frame limiter: the game's present calls it once per presented frame,
// on the presenting thread, inside the Direct3D front end's lock.

// Waits until the next frame's deadline by the settings' fps_cap: 0 no limit,
// 1 the refresh rate of the game window's monitor, else frames per second.
void PaceFrame();
