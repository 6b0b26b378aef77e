// Integer 8x8 forward DCT; output is about 16 times the standard coefficient.
#include <initializer_list>
#include <utility>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {
namespace {

// 16-bit lane arithmetic (wrapping), as the vector form does it.
inline int16_t w16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int16_t add(int16_t a, int16_t b) { return w16(a + b); }
inline int16_t sub(int16_t a, int16_t b) { return w16(a - b); }
inline int16_t shl(int16_t a, int n) { return w16(static_cast<uint16_t>(a) << n); }
inline int16_t mulhi(int16_t a, int k) { return static_cast<int16_t>((int32_t(a) * k) >> 16); }
inline int16_t sat(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
inline int16_t adds(int16_t a, int16_t b) { return sat(int(a) + int(b)); }

constexpr int kRowSet[8] = {0, 1, 2, 3, 0, 3, 2, 1};
// K_0, K_1, K_2, K_3, K_5, K_6, K_7 of each set.
constexpr int32_t kRowK[4][7] = {{16384, 22725, 21407, 19266, 12873, 8867, 4520},
                                 {22725, 31521, 29692, 26722, 17855, 12299, 6270},
                                 {21407, 29692, 27969, 25172, 16819, 11585, 5906},
                                 {19266, 26722, 25172, 22654, 15137, 10426, 5315}};

void columns(int16_t* b) {
  for (int c = 0; c < 8; ++c) {
    int16_t x[8];
    for (int r = 0; r < 8; ++r) x[r] = b[8 * r + c];
    const int16_t s07 = add(x[0], x[7]), s16 = add(x[1], x[6]), s25 = add(x[2], x[5]),
                  s34 = add(x[3], x[4]);
    const int16_t d07 = sub(x[0], x[7]), d16 = sub(x[1], x[6]), d25 = sub(x[2], x[5]),
                  d34 = sub(x[3], x[4]);
    const int16_t E = shl(add(s07, s34), 3), F = shl(add(s16, s25), 3);
    const int16_t a = shl(sub(s07, s34), 3), bb = shl(sub(s16, s25), 3);
    b[0 + c] = add(E, F);
    b[32 + c] = sub(E, F);
    b[16 + c] = add(a, mulhi(bb, 27146));
    b[48 + c] = sub(mulhi(a, 27146), bb);
    const int16_t P = shl(d07, 3), Q = shl(d34, 3);
    const int16_t D1 = mulhi(sub(shl(d16, 4), shl(d25, 4)), 23170);
    const int16_t D2 = mulhi(add(shl(d16, 4), shl(d25, 4)), 23170);
    const int16_t qp = add(Q, D1), qm = sub(Q, D1), pp = add(P, D2), pm = sub(P, D2);
    b[8 + c] = adds(add(mulhi(qp, 13036), pp), 1);
    b[24 + c] = sub(pm, adds(add(mulhi(qm, -21746), qm), 1));
    b[40 + c] = add(add(qm, pm), mulhi(pm, -21746));
    b[56 + c] = sub(mulhi(pp, 13036), qp);
  }
}

// 32-bit sums wrap like the multiply-add form.
inline int32_t mac(std::initializer_list<std::pair<int32_t, int32_t>> terms) {
  uint32_t s = 0;
  for (const auto& t : terms) s += static_cast<uint32_t>(t.first * t.second);
  return static_cast<int32_t>(s);
}
inline int16_t out(int32_t v) { return sat(v >> 16); }

void rows(int16_t* b) {
  for (int k = 0; k < 8; ++k) {
    int16_t* x = b + 8 * k;
    const int32_t* K = kRowK[kRowSet[k]];
    const int32_t K0 = K[0], K1 = K[1], K2 = K[2], K3 = K[3], K5 = K[4], K6 = K[5], K7 = K[6];
    int32_t s[4], d[4];
    for (int i = 0; i < 4; ++i) {
      s[i] = add(x[i], x[7 - i]);
      d[i] = sub(x[i], x[7 - i]);
    }
    int16_t y[8];
    y[0] = out(mac({{K0, s[0]}, {K0, s[1]}, {K0, s[2]}, {K0, s[3]}}));
    y[1] = out(mac({{K1, d[0]}, {K3, d[1]}, {K5, d[2]}, {K7, d[3]}}));
    y[2] = out(mac({{K2, s[0]}, {-K2, s[3]}, {K6, s[1]}, {-K6, s[2]}}));
    y[3] = out(mac({{K3, d[0]}, {-K7, d[1]}, {-K1, d[2]}, {-K5, d[3]}}));
    y[4] = out(mac({{K0, s[0]}, {-K0, s[1]}, {-K0, s[2]}, {K0, s[3]}}));
    y[5] = out(mac({{K5, d[0]}, {-K1, d[1]}, {K7, d[2]}, {K3, d[3]}}));
    y[6] = out(mac({{K6, s[0]}, {-K6, s[3]}, {-K2, s[1]}, {K2, s[2]}}));
    y[7] = out(mac({{K7, d[0]}, {-K5, d[1]}, {K3, d[2]}, {-K1, d[3]}}));
    for (int i = 0; i < 8; ++i) x[i] = y[i];
  }
}

}  // namespace

void ForwardDct(int16_t* blocks, int count) {
  for (int i = 0; i < count; ++i) {
    columns(blocks + 64 * i);
    rows(blocks + 64 * i);
  }
}

}  // namespace jpegenc
