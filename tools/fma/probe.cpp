// A plain a * b + c loop: with the flags under test the compiler must fuse
// it, or finding no fused instruction in the package would prove nothing.
extern "C" double probe_dot(const double* a, const double* b, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}
