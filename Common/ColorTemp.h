// White-balance channel gains for a colour temperature: black-body spectrum (Planck's law),
// CIE 1931 2-degree colour-matching functions, Rec. 709 primaries. No state.
#pragma once

// A colour system: chromaticities of its primaries and white point.
struct colourSystem
{
    const char* name;
    double xRed, yRed;
    double xGreen, yGreen;
    double xBlue, yBlue;
    double xWhite, yWhite;
    double gamma;  // not used
};

extern const colourSystem Rec709system;

// CIE 1931 x-bar, y-bar, z-bar from 380 nm to 780 nm in 5 nm steps.
extern const double cie_colour_match[81][3];

// Gains red, green, blue for `temperature` kelvin: the strongest channel gets 1, the others more.
// Outside 1,000 to 100,000 K: 1, 1, 1. A channel without any response (blue below about 1,950 K)
// gets an infinite gain.
void CalcWBCoefficients(unsigned temperature, float* gains);

// Linear RGB of chromaticity (x, y, z) in colour system `cs`, white point mapped to equal r, g, b.
void xyz_to_rgb(const colourSystem* cs, double xc, double yc, double zc, double* r, double* g, double* b);

// Chromaticity of the black body at `temperature` kelvin.
void spectrum_to_xyz(double temperature, double* x, double* y, double* z);
// Lifts r, g, b so that none is negative.
void rebase(double* r, double* g, double* b);
// Scales r, g, b so that the largest is 1 (when it is positive).
void normilize(double* r, double* g, double* b);
