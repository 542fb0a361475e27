#pragma once
// The audio output: one host thread pulls 10 ms packets of 48 kHz
// six-channel float from the mixer and plays them through XAudio2, or paces
// the mixer in silence when no device can be opened.
#include <functional>

namespace audio {

using MixCallback = std::function<void(float*, unsigned)>;

// Starts the output thread and returns once it has made its first attempt
// to open the device. Called once, under audio::DirectSoundLock.
void StartOutput(MixCallback mix);
// Ends the output thread's work and returns once it will never call the
// mixer again; the thread then stays in ParkStoppedThread. For a program that
// returns from main, whose static objects the thread would otherwise use as
// they are destroyed; the product ends the process without destroying them.
// Never under audio::DirectSoundLock, which the thread may be waiting for in
// the mixer.
void StopOutput();
// The same from any thread, for the end of the process, waiting at most
// `milliseconds`; false when the thread had not stopped by then.
bool StopOutputWithin(unsigned milliseconds);
// Where the output thread and the callback worker stay once stopped, until
// the process ends. A thread that returned would go on, unseen, through its
// exit on Wine's Unix side (thread-data destructors, the sound libraries'
// frees); the program's end meeting it there faults in Wine's signal handler,
// and the process dies by SIGSEGV after its work was done. A thread asleep in
// a wait is ended cleanly.
[[noreturn]] void ParkStoppedThread();

}  // namespace audio
