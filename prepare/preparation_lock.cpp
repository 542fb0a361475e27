/*
 * Waits for a named mutex on construction and gives it back through Release, which the destructor
 * also calls; the cleared members make a second call do nothing.
 */
#include "prepare/preparation_lock.h"

#include <string>

#include "title/title_descriptor.h"

PreparationLock::PreparationLock() {
  const std::wstring name = std::wstring(CurrentTitle.short_title) + L"-GameCode";
  mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex_) return;
  // An abandoned mutex (the other instance died) is ours all the same.
  const DWORD result = WaitForSingleObject(mutex_, INFINITE);
  owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

PreparationLock::~PreparationLock() { Release(); }

void PreparationLock::Release() {
  // Windows lets only the owning thread release a mutex.
  if (owned_) ReleaseMutex(mutex_);
  owned_ = false;
  if (mutex_) CloseHandle(mutex_);
  mutex_ = nullptr;
}
