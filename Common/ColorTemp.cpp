/*
 * Turns a temperature into three channel gains through a chain of plain functions that pass values
 * by pointer. CalcWBCoefficients drives it: the black body's spectrum is summed into a
 * chromaticity, converted to linear RGB, lifted to be non-negative, scaled to a maximum of 1 and
 * finally inverted. The helpers rely on that order, since the lift changes the maximum and the
 * inversion expects values from 0 to 1. The only shared data are the two constant tables.
 */
#include "Common/ColorTemp.h"

#include <algorithm>
#include <cmath>

const colourSystem Rec709system = {"CIE REC 709", 0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3291, 0.0};

// Row i belongs to wavelength 380 + 5 * i nm; spectrum_to_xyz relies on this spacing and on the 81
// rows.
const double cie_colour_match[81][3] = {
    {0.0014, 0.0000, 0.0065}, {0.0022, 0.0001, 0.0105}, {0.0042, 0.0001, 0.0201}, {0.0076, 0.0002, 0.0362},
    {0.0143, 0.0004, 0.0679}, {0.0232, 0.0006, 0.1102}, {0.0435, 0.0012, 0.2074}, {0.0776, 0.0022, 0.3713},
    {0.1344, 0.0040, 0.6456}, {0.2148, 0.0073, 1.0391}, {0.2839, 0.0116, 1.3856}, {0.3285, 0.0168, 1.6230},
    {0.3483, 0.0230, 1.7471}, {0.3481, 0.0298, 1.7826}, {0.3362, 0.0380, 1.7721}, {0.3187, 0.0480, 1.7441},
    {0.2908, 0.0600, 1.6692}, {0.2511, 0.0739, 1.5281}, {0.1954, 0.0910, 1.2876}, {0.1421, 0.1126, 1.0419},
    {0.0956, 0.1390, 0.8130}, {0.0580, 0.1693, 0.6162}, {0.0320, 0.2080, 0.4652}, {0.0147, 0.2586, 0.3533},
    {0.0049, 0.3230, 0.2720}, {0.0024, 0.4073, 0.2123}, {0.0093, 0.5030, 0.1582}, {0.0291, 0.6082, 0.1117},
    {0.0633, 0.7100, 0.0782}, {0.1096, 0.7932, 0.0573}, {0.1655, 0.8620, 0.0422}, {0.2257, 0.9149, 0.0298},
    {0.2904, 0.9540, 0.0203}, {0.3597, 0.9803, 0.0134}, {0.4334, 0.9950, 0.0087}, {0.5121, 1.0000, 0.0057},
    {0.5945, 0.9950, 0.0039}, {0.6784, 0.9786, 0.0027}, {0.7621, 0.9520, 0.0021}, {0.8425, 0.9154, 0.0018},
    {0.9163, 0.8700, 0.0017}, {0.9786, 0.8163, 0.0014}, {1.0263, 0.7570, 0.0011}, {1.0567, 0.6949, 0.0010},
    {1.0622, 0.6310, 0.0008}, {1.0456, 0.5668, 0.0006}, {1.0026, 0.5030, 0.0003}, {0.9384, 0.4412, 0.0002},
    {0.8544, 0.3810, 0.0002}, {0.7514, 0.3210, 0.0001}, {0.6424, 0.2650, 0.0000}, {0.5419, 0.2170, 0.0000},
    {0.4479, 0.1750, 0.0000}, {0.3608, 0.1382, 0.0000}, {0.2835, 0.1070, 0.0000}, {0.2187, 0.0816, 0.0000},
    {0.1649, 0.0610, 0.0000}, {0.1212, 0.0446, 0.0000}, {0.0874, 0.0320, 0.0000}, {0.0636, 0.0232, 0.0000},
    {0.0468, 0.0170, 0.0000}, {0.0329, 0.0119, 0.0000}, {0.0227, 0.0082, 0.0000}, {0.0158, 0.0057, 0.0000},
    {0.0114, 0.0041, 0.0000}, {0.0081, 0.0029, 0.0000}, {0.0058, 0.0021, 0.0000}, {0.0041, 0.0015, 0.0000},
    {0.0029, 0.0010, 0.0000}, {0.0020, 0.0007, 0.0000}, {0.0014, 0.0005, 0.0000}, {0.0010, 0.0004, 0.0000},
    {0.0007, 0.0002, 0.0000}, {0.0005, 0.0002, 0.0000}, {0.0003, 0.0001, 0.0000}, {0.0002, 0.0001, 0.0000},
    {0.0002, 0.0001, 0.0000}, {0.0001, 0.0000, 0.0000}, {0.0001, 0.0000, 0.0000}, {0.0001, 0.0000, 0.0000},
    {0.0000, 0.0000, 0.0000},
};

namespace
{

// Spectral radiance of a black body at `wavelength` nm and `temperature` K (Planck's law).
double BlackBodyRadiance(double wavelength, double temperature)
{
    double metres = wavelength * 1e-9;
    // The leading factor scales every wavelength alike, so it cancels when spectrum_to_xyz divides
    // by the sum; only the exponent's constant affects the resulting colour.
    return 3.74183e-16 * std::pow(metres, -5.0) / (std::exp(0.014388 / (metres * temperature)) - 1.0);
}

}  // namespace

void spectrum_to_xyz(double temperature, double* x, double* y, double* z)
{
    double X = 0.0, Y = 0.0, Z = 0.0;
    for (int i = 0; i < 81; ++i)
    {
        double radiance = BlackBodyRadiance(380.0 + 5.0 * i, temperature);
        X += radiance * cie_colour_match[i][0];
        Y += radiance * cie_colour_match[i][1];
        Z += radiance * cie_colour_match[i][2];
    }
    // Dividing by the sum removes brightness and leaves x + y + z = 1. The temperature must be
    // high enough for some radiance to be non-zero: near 0 K every term underflows to 0 and the
    // results are NaN.
    double sum = X + Y + Z;
    *x = X / sum;
    *y = Y / sum;
    *z = Z / sum;
}

void xyz_to_rgb(const colourSystem* cs, double xc, double yc, double zc, double* r, double* g, double* b)
{
    // Chromaticities sum to 1, so z follows from x and y: Rec. 709 red 0.64, 0.33 gives 0.03.
    double xr = cs->xRed, yr = cs->yRed, zr = 1.0 - (xr + yr);
    double xg = cs->xGreen, yg = cs->yGreen, zg = 1.0 - (xg + yg);
    double xb = cs->xBlue, yb = cs->yBlue, zb = 1.0 - (xb + yb);
    double xw = cs->xWhite, yw = cs->yWhite, zw = 1.0 - (xw + yw);

    // Cofactors of the primaries' matrix: the XYZ -> RGB matrix before white scaling.
    double rx = yg * zb - yb * zg, ry = xb * zg - xg * zb, rz = xg * yb - xb * yg;
    // The determinant is left out because the white scaling below cancels any factor common to a
    // row.
    double gx = yb * zr - yr * zb, gy = xr * zb - xb * zr, gz = xb * yr - xr * yb;
    double bx = yr * zg - yg * zr, by = xg * zr - xr * zg, bz = xr * yg - xg * yr;

    // Scale each row so that the white point (luminance 1) gives equal r, g, b.
    double rw = (rx * xw + ry * yw + rz * zw) / yw;
    double gw = (gx * xw + gy * yw + gz * zw) / yw;
    double bw = (bx * xw + by * yw + bz * zw) / yw;
    // After the division each row maps the white chromaticity to yw, so Rec. 709 white gives r = g
    // = b = 0.3291.
    rx /= rw;
    ry /= rw;
    rz /= rw;
    gx /= gw;
    gy /= gw;
    gz /= gw;
    bx /= bw;
    by /= bw;
    bz /= bw;

    *r = rx * xc + ry * yc + rz * zc;
    *g = gx * xc + gy * yc + gz * zc;
    *b = bx * xc + by * yc + bz * zc;
}

void rebase(double* r, double* g, double* b)
{
    // The 0.0 in the list keeps colours without a negative channel unchanged. Otherwise all three
    // shift equally: 1.0, 0.4, -0.1 becomes 1.1, 0.5, 0.
    double lowest = std::min({0.0, *r, *g, *b});
    if (lowest < 0.0)
    {
        *r -= lowest;
        *g -= lowest;
        *b -= lowest;
    }
}

void normilize(double* r, double* g, double* b)
{
    // All-zero input stays as it is, which avoids dividing by zero.
    double highest = std::max({*r, *g, *b});
    if (highest > 0.0)
    {
        *r /= highest;
        *g /= highest;
        *b /= highest;
    }
}

void CalcWBCoefficients(unsigned temperature, float* gains)
{
    if (temperature < 1000 || temperature > 100000)
    {
        gains[0] = gains[1] = gains[2] = 1.0f;
        return;
    }
    double x, y, z, r, g, b;
    spectrum_to_xyz(temperature, &x, &y, &z);
    xyz_to_rgb(&Rec709system, x, y, z, &r, &g, &b);
    // Must precede normilize: lifting afterwards would push the largest channel above 1 and its
    // gain below 1.
    rebase(&r, &g, &b);
    normilize(&r, &g, &b);
    // Channels 1, 0.5, 0.25 give gains 1, 2, 4.
    gains[0] = static_cast<float>(1.0 / r);
    gains[1] = static_cast<float>(1.0 / g);
    gains[2] = static_cast<float>(1.0 / b);
}
