#pragma once
// The splash: an image at the centre of the primary screen while the game
// code loads and the game boots, until the game presents its first frame and
// at least one second has passed.

// Main thread, before the game window exists: true when a splash is up.
bool ShowSplash();
// The presenting game thread, at every presented frame: the first call
// after ShowSplash shows the game window in the splash's place.
void EndSplash();
// Main thread, when the game window is shown.
void DestroySplashWindow();
