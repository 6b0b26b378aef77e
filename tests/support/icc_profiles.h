// ICC profiles built with Little CMS for the tests, as the bytes a file embeds. Header only: the
// tests that use it link Little CMS through the code they test.
#pragma once

#include <lcms2.h>

#include "tests/support/test_support.h"

namespace tarno_test {

// A profile saved to bytes, then closed; empty for no profile or a failed save.
inline bytes saved_profile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  bytes out;
  if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size) {
    out.resize(size);
    if (!cmsSaveProfileToMem(profile, out.data(), &size)) out.clear();
  }
  if (profile) cmsCloseProfile(profile);
  return out;
}

// Adobe RGB (1998)'s primaries: a wider green than sRGB's.
inline constexpr cmsCIExyYTRIPLE kAdobeRgbPrimaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};

// Display P3's primaries: sRGB's white and tone curve go with them in the Display-P3 kind.
inline constexpr cmsCIExyYTRIPLE kDisplayP3Primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
// sRGB's own primaries.
inline constexpr cmsCIExyYTRIPLE kSrgbPrimaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};

// sRGB's tone curve (its linear foot and 2.4 power); a plain power curve for other gammas.
inline cmsToneCurve* tone_curve(double gamma) {
  if (gamma > 0) return cmsBuildGamma(nullptr, gamma);
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, srgb);
}
inline constexpr double kSrgbCurve = 0;  // as a gamma: sRGB's own tone curve

// An RGB profile of D65 white, the given primaries and one tone curve for all three channels.
inline bytes rgb_profile(double gamma, const cmsCIExyYTRIPLE& primaries) {
  cmsToneCurve* curve = tone_curve(gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  bytes out = saved_profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return out;
}

// A grey profile of D50 white and the given tone curve (1.0: linear, as print work's dot-gain
// profiles come close to; kSrgbCurve: greys as sRGB shows them).
inline bytes grey_profile(double gamma) {
  cmsToneCurve* curve = tone_curve(gamma);
  bytes out = saved_profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return out;
}

}  // namespace tarno_test
