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

// An RGB profile of D65 white, the given primaries and one gamma for all three channels.
inline bytes rgb_profile(double gamma, const cmsCIExyYTRIPLE& primaries) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  bytes out = saved_profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return out;
}

}  // namespace tarno_test
