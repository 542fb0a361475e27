#pragma once
// The named mutex "<short title>-GameCode" that keeps two instances from
// deciding and building at the same time, held for the whole preparation.
#include <windows.h>

class PreparationLock {
 public:
  // Waits without a time-out.
  PreparationLock();
  ~PreparationLock();
  PreparationLock(const PreparationLock&) = delete;
  PreparationLock& operator=(const PreparationLock&) = delete;
  void Release();

 private:
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
};

// Keeps the system awake while a build runs.
class StayAwake {
 public:
  StayAwake() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
  ~StayAwake() { SetThreadExecutionState(ES_CONTINUOUS); }
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;
};
