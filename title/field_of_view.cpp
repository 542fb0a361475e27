/*
 * Multiplies the value by the setting, held to 50..140, over 80.
 */
#include "title/field_of_view.h"

float ScaleFieldOfView(float value, int32_t fov) {
  // Negated so that NaN also returns unchanged.
  if (fov == 80 || !(value > 1.0f)) return value;
  const int32_t clamped = fov < 50 ? 50 : fov > 140 ? 140 : fov;
  const float scaled = value * float(clamped) / 80.0f;
  return scaled > 160.0f ? 160.0f : scaled;
}
