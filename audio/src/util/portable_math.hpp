#pragma once
// The few transcendental functions the sound is made of (the click's decaying sine, a trim in dB
// as a gain), computed with additions, multiplications and divisions only, in an order fixed
// here, so that every build gives the same bits: the C library's sin and exp differ between
// systems in their last bits (one computes through the x87 unit, one not), and near a zero of the
// sine by far more than that. Accurate to about one unit in the last place of a double; no
// allocation, no lock, no errno: fit for the output callback.
#include <cstdint>

namespace sorvane {

// e^x. NaN gives NaN; overflow gives infinity, and underflow 0 (through the subnormals).
double portable_exp(double x) noexcept;

// sin(2 pi * turns / per_turn), the angle given as a fraction of a whole turn, reduced with
// integers, so that a whole or half turn gives exactly 0 and a quarter exactly 1. `per_turn` > 0
// and below 2^60; 0 when it is 0.
double sin_of_turns(std::uint64_t turns, std::uint64_t per_turn) noexcept;

// 10^(db / 20) as a float: a level in decibels as an amplitude gain.
float db_to_gain(float db) noexcept;

}  // namespace sorvane
