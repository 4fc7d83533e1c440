#pragma once
// The five display transforms on plain numbers: each maps one value (real or
// complex) to the real number that is plotted.
#include <cmath>
#include <complex>

namespace livescope::forms {

enum class Form { Mag = 0, Phase = 1, Real = 2, Imag = 3, Rot = 4 };
constexpr int kCount = 5;
constexpr const char* kNames[kCount] = {"mag", "phase", "real", "imag", "rot"};

// Rotation factor e^(i*ang), formed once per call.
inline std::complex<double> rotation(double ang) { return {std::cos(ang), std::sin(ang)}; }

inline double apply(Form f, double re, double im, std::complex<double> rot) {
  switch (f) {
    case Form::Mag:
      return im == 0.0 ? std::fabs(re) : std::hypot(re, im);
    case Form::Phase:
      return std::atan2(im, re);
    case Form::Real:
      return re;
    case Form::Imag:
      return im;
    case Form::Rot:
      // Re((c + i s)(re + i im)), the product taken as the array library does.
      return rot.real() * re - rot.imag() * im;
  }
  return 0.0;
}

}  // namespace livescope::forms
