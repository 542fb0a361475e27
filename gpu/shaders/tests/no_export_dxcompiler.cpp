// A dxcompiler.dll without DxcCreateInstance, for the compile's failure test.
extern "C" __declspec(dllexport) int DxcNothingHere() { return 0; }
