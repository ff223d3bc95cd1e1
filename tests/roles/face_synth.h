// Synthetic face vectors with the structure of a film: identities of very different sizes (a few
// leads, many extras), faces of each identity scattered through the film with their own amount of
// noise (pose, blur), a shared component that gives unrelated faces a small positive similarity,
// and a share of garbage crops that look like nobody. Also seeded stand-ins for the random
// source and for the image services.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "roles/clustering.h"

namespace q::synth {

struct Options {
  std::size_t faces = 100;
  std::size_t dim = 512;
  double garbageShare = 0.1;
  std::size_t identities = 0;  // 0: about one per 60 faces, at least 3
  double noiseMin = 0.022;     // per-element noise of a face, drawn per face in [min, max]
  double noiseMax = 0.055;
  double shared = 0.35;  // weight of the component every face has
  std::uint64_t seed = 1;
};

inline std::vector<float> unitGaussian(std::mt19937_64& g, std::size_t dim) {
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(dim);
  double n2 = 0;
  for (auto& x : v) {
    x = nd(g);
    n2 += static_cast<double>(x) * x;
  }
  const auto inv = static_cast<float>(1.0 / std::sqrt(n2));
  for (auto& x : v) x *= inv;
  return v;
}

inline void normalise(std::vector<float>& v) {
  double n2 = 0;
  for (const float x : v) n2 += static_cast<double>(x) * x;
  if (n2 <= 0) return;
  const auto inv = static_cast<float>(1.0 / std::sqrt(n2));
  for (auto& x : v) x *= inv;
}

inline std::vector<FaceEmbedding> faces(const Options& o) {
  std::mt19937_64 g(o.seed);
  const std::size_t ids = o.identities != 0 ? o.identities : std::max<std::size_t>(3, o.faces / 60);
  const auto garbage = static_cast<std::size_t>(static_cast<double>(o.faces) * o.garbageShare);
  const std::size_t real = o.faces - garbage;
  // Zipf-like identity sizes.
  std::vector<double> weight(ids);
  double total = 0;
  for (std::size_t i = 0; i < ids; ++i) total += weight[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.1);
  std::vector<std::size_t> identityOf;
  for (std::size_t i = 0; i < ids; ++i) {
    const auto count = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(real) * weight[i] / total));
    for (std::size_t k = 0; k < count && identityOf.size() < real; ++k) identityOf.push_back(i);
  }
  while (identityOf.size() < real) identityOf.push_back(0);
  const std::vector<float> common = unitGaussian(g, o.dim);
  std::vector<std::vector<float>> centre;
  for (std::size_t i = 0; i < ids; ++i) centre.push_back(unitGaussian(g, o.dim));

  std::vector<FaceEmbedding> out;
  std::uniform_real_distribution<double> noise(o.noiseMin, o.noiseMax);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (std::size_t f = 0; f < o.faces; ++f) {
    std::vector<float> v(o.dim);
    if (f < real) {
      const auto& c = centre[identityOf[f]];
      const auto s = static_cast<float>(noise(g));
      for (std::size_t k = 0; k < o.dim; ++k) v[k] = static_cast<float>(o.shared) * common[k] + c[k] + s * nd(g);
    } else {
      const std::vector<float> r = unitGaussian(g, o.dim);
      for (std::size_t k = 0; k < o.dim; ++k) v[k] = static_cast<float>(o.shared) * common[k] + r[k];
    }
    normalise(v);
    out.push_back(FaceEmbedding{"", std::move(v)});
  }
  std::shuffle(out.begin(), out.end(), g);
  for (std::size_t f = 0; f < out.size(); ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "face_%06zu.jpg", f);
    out[f].FileName = name;
  }
  return out;
}

// A reproducible random source: the same seed gives the same draws.
inline RandomIndex seededRandom(std::uint64_t seed) {
  auto g = std::make_shared<std::mt19937_64>(seed);
  return [g](std::uint32_t n) { return static_cast<std::uint32_t>((*g)() % n); };
}

inline std::uint64_t hashText(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Image services that answer from the path alone, safe from any thread.
inline void fakeImageServices(ClusterServices& s, std::uint64_t salt = 0) {
  s.isClear = [salt](const std::string& path) {
    const std::uint64_t h = hashText(path) ^ salt;
    FaceClarity c;
    c.scale = static_cast<int>(h % 60);
    c.quality = static_cast<float>((h >> 8) % 1000) / 10.0f;
    c.variance = static_cast<double>((h >> 20) % 3000) / 10.0;
    c.clear = c.scale >= 15 && c.quality >= 15 && c.variance >= 80;
    return c;
  };
  s.sharpness = [salt](const std::string& path) {
    const std::uint64_t h = hashText(path) ^ (salt * 31);
    return h % 17 == 0 ? -1.0 : static_cast<double>(h % 5000) / 10.0;
  };
}

}  // namespace q::synth
