#include "base/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include "base/escape.hpp"
#include "base/fs.hpp"

namespace belvane {

std::string contentDigest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // One-shot SHA-256 of a buffer in memory has no way to fail here.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) appendHex(out, md[i], 2);
  return out;
}

Result<std::string> fileDigest(std::string_view path, size_t limit) {
  Result<File> f = File::open(path, O_RDONLY);
  if (!f) return fail(f.error());
  Result<std::string> text = f->readAll(limit);
  if (!text) return fail(text.error());
  return contentDigest(*text);
}

}  // namespace belvane
