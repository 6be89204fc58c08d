/*
 * Checks a whisper.cpp model file in one forward pass, comparing what it holds with what its own
 * header implies. check_model_file measures and opens the file, then gives walk() a Walker that
 * keeps the position. walk() reads the header, has check_hparams bound it, steps over the mel
 * filters and vocabulary, and ticks each tensor record off the list from expected_tensors. The
 * order matters, because the later steps take their counts and sizes from hyperparameters that
 * must already be in range. Tensor data is skipped, so only its length is checked.
 */
#include "speech/model_file.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <ggml.h>

namespace speech {

std::optional<int> weight_type(std::int32_t ftype) {
  // A C++ remainder keeps the sign, and -1000 % 1000 is 0, which would pass as F32, so negative
  // values are turned away first.
  if (ftype < 0) return std::nullopt;
  // Dropping the quantisation version leaves the plain file type: 2008 % 1000 is 8, which is Q5_0.
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: return std::nullopt;  // whisper.cpp aborts on anything else
  }
}

std::optional<std::uint64_t> tensor_bytes(int type, const std::array<std::int64_t, 3>& ne) {
  // The range check comes before the cast because ggml looks its types up by number.
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto t = static_cast<ggml_type>(type);
  const std::int64_t block = ggml_blck_size(t);
  const std::uint64_t block_bytes = ggml_type_size(t);
  if (block <= 0 || block_bytes == 0 || ne[0] % block != 0) return std::nullopt;
  // Only the first dimension is packed into blocks. Q4_0 stores 32 elements in 18 bytes, so a 384
  // by 384 matrix takes 384 / 32 * 18 = 216 bytes a row and 82944 in all.
  return static_cast<std::uint64_t>(ne[0] / block) * block_bytes *
         static_cast<std::uint64_t>(ne[1]) * static_cast<std::uint64_t>(ne[2]);
}

// The list holds 11 fixed tensors, 15 per audio layer and 24 per text layer, so 4 and 4 layers
// give 167. walk() wants each of them exactly once, so a wrong name or shape here makes it refuse
// good models.
std::vector<TensorSpec> expected_tensors(const ModelHparams& h) {
  const int wtype = weight_type(h.ftype).value_or(GGML_TYPE_F16);
  // The convolution kernels are not quantised: a Q5_0 model still has them in F16.
  const int conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int f32 = GGML_TYPE_F32;
  const std::int64_t a = h.n_audio_state;
  const std::int64_t t = h.n_text_state;
  std::vector<TensorSpec> out;
  auto add = [&out](std::string name, int type, std::int64_t ne0, std::int64_t ne1 = 1,
                    std::int64_t ne2 = 1) {
    out.push_back({std::move(name), type, {ne0, ne1, ne2}});
  };
  // One attention block: query with bias, key without, value and output with bias.
  auto attention = [&](const std::string& prefix, std::int64_t n) {
    add(prefix + ".query.weight", wtype, n, n);
    add(prefix + ".query.bias", f32, n);
    add(prefix + ".key.weight", wtype, n, n);
    add(prefix + ".value.weight", wtype, n, n);
    add(prefix + ".value.bias", f32, n);
    add(prefix + ".out.weight", wtype, n, n);
    add(prefix + ".out.bias", f32, n);
  };
  auto mlp = [&](const std::string& prefix, std::int64_t n) {
    add(prefix + ".mlp_ln.weight", f32, n);
    add(prefix + ".mlp_ln.bias", f32, n);
    add(prefix + ".mlp.0.weight", wtype, n, 4 * n);
    add(prefix + ".mlp.0.bias", f32, 4 * n);
    // The numbering jumps from 0 to 2 because the activation between the two layers has no
    // weights.
    add(prefix + ".mlp.2.weight", wtype, 4 * n, n);
    add(prefix + ".mlp.2.bias", f32, n);
  };

  add("encoder.positional_embedding", f32, a, h.n_audio_ctx);
  add("encoder.conv1.weight", conv, 3, h.n_mels, a);
  // The convolution biases are 1 by a, while the other biases have their length in the first
  // dimension. walk() compares dimension by dimension, so the two forms are not interchangeable.
  add("encoder.conv1.bias", f32, 1, a);
  add("encoder.conv2.weight", conv, 3, a, a);
  add("encoder.conv2.bias", f32, 1, a);
  add("encoder.ln_post.weight", f32, a);
  add("encoder.ln_post.bias", f32, a);
  for (int i = 0; i < h.n_audio_layer; ++i) {
    const std::string block = fmt::format("encoder.blocks.{}", i);
    mlp(block, a);
    add(block + ".attn_ln.weight", f32, a);
    add(block + ".attn_ln.bias", f32, a);
    attention(block + ".attn", a);
  }

  add("decoder.positional_embedding", f32, t, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, t, h.n_vocab);
  add("decoder.ln.weight", f32, t);
  add("decoder.ln.bias", f32, t);
  for (int i = 0; i < h.n_text_layer; ++i) {
    const std::string block = fmt::format("decoder.blocks.{}", i);
    mlp(block, t);
    add(block + ".attn_ln.weight", f32, t);
    add(block + ".attn_ln.bias", f32, t);
    attention(block + ".attn", t);
    add(block + ".cross_attn_ln.weight", f32, t);
    add(block + ".cross_attn_ln.bias", f32, t);
    // Cross attention reads the encoder's output, yet its key and value are also t wide. That
    // holds because check_hparams demands equal audio and text state sizes.
    attention(block + ".cross_attn", t);
  }
  return out;
}

namespace {

// Sequential reads that never go past the file's size as measured before the walk.
class Walker {
 public:
  Walker(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

  std::uint64_t offset() const { return offset_; }
  // offset_ never passes size_, since read() and skip() test before they advance, so this
  // subtraction cannot wrap.
  std::uint64_t left() const { return size_ - offset_; }

  bool read(void* into, std::uint64_t n) {
    // Comparing with what is left, not adding n to the offset, keeps a huge n from overflowing the
    // sum.
    if (n > left()) return false;
    if (std::fread(into, 1, n, file_) != n) return false;
    offset_ += n;
    return true;
  }
  bool read_i32(std::int32_t& value) { return read(&value, sizeof value); }
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    // Seeking beyond the end of a file succeeds, so the test against left() is what detects
    // missing data here.
    if (fseeko(file_, static_cast<off_t>(offset_ + n), SEEK_SET) != 0) return false;
    offset_ += n;
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

// The offset is the end of the last successful read or skip, as a failed one does not move it.
std::string cut_short(const Walker& w) {
  return fmt::format("the file ends too early (at byte {})", w.offset());
}

// The published models all have these encoder and decoder contexts and vocabulary sizes; other
// values make whisper.cpp index outside its tables while it runs.
base::Status check_hparams(const ModelHparams& h) {
  auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  if (!in(h.n_vocab, 51864, 51866))
    return base::failure(fmt::format("the vocabulary size {} is not a whisper vocabulary", h.n_vocab));
  if (h.n_audio_ctx != 1500 || h.n_text_ctx != 448)
    return base::failure(fmt::format("the context sizes {} and {} are not whisper's", h.n_audio_ctx, h.n_text_ctx));
  if (!in(h.n_audio_state, 1, 8192) || h.n_text_state != h.n_audio_state)
    return base::failure(fmt::format("the state sizes {} and {} do not fit together", h.n_audio_state, h.n_text_state));
  // The range tests come first so that a head count of zero never reaches the remainder. The
  // message needs only one state size because the two are known to be equal by now.
  if (!in(h.n_audio_head, 1, 256) || !in(h.n_text_head, 1, 256) ||
      h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return base::failure(fmt::format("the head counts {} and {} do not divide the state size {}",
                                     h.n_audio_head, h.n_text_head, h.n_audio_state));
  // These limits also bound the work of expected_tensors: 128 layers on each side make 5003
  // entries.
  if (!in(h.n_audio_layer, 1, 128) || !in(h.n_text_layer, 1, 128))
    return base::failure(fmt::format("the layer counts {} and {} are out of range", h.n_audio_layer, h.n_text_layer));
  if (!in(h.n_mels, 1, 512)) return base::failure(fmt::format("the mel band count {} is out of range", h.n_mels));
  if (!weight_type(h.ftype)) return base::failure(fmt::format("the weight type {} is unknown", h.ftype));
  // With F32 weights whisper.cpp also keeps the convolution kernels in F32, which its CPU
  // convolution aborts on.
  if (h.ftype % GGML_QNT_VERSION_FACTOR == GGML_FTYPE_ALL_F32)
    return base::failure("models with 32-bit float weights are not supported");
  return base::success();
}

base::Status walk(Walker& w) {
  std::uint32_t magic = 0;
  if (!w.read(&magic, sizeof magic)) return base::failure(cut_short(w));
  if (magic != kGgmlMagic) return base::failure("the file is not a whisper model (bad magic)");

  ModelHparams h;
  // The list must follow the file's order, since the values carry no labels.
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                              &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state, &h.n_text_head,
                              &h.n_text_layer, &h.n_mels, &h.ftype})
    if (!w.read_i32(*field)) return base::failure(cut_short(w));
  if (auto fits = check_hparams(h); !fits) return fits;

  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!w.read_i32(n_mel) || !w.read_i32(n_fft)) return base::failure(cut_short(w));
  if (n_mel != h.n_mels || n_fft != kMelFftBins)
    return base::failure(fmt::format("the mel filters ({} by {}) do not fit the model", n_mel, n_fft));
  // One 4-byte value per mel band and bin: 80 bands give 4 * 80 * 201 = 64320 bytes. Both factors
  // were matched above, so neither is negative when cast.
  if (!w.skip(std::uint64_t{4} * static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft)))
    return base::failure(cut_short(w));

  std::int32_t n_words = 0;
  if (!w.read_i32(n_words)) return base::failure(cut_short(w));
  // Fewer words than the header's vocabulary size are accepted, even none; more are not.
  if (n_words < 0 || n_words > h.n_vocab)
    return base::failure(fmt::format("the vocabulary holds {} entries for a model of {}", n_words, h.n_vocab));
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    // The length can be any 32-bit value, but skip() refuses one that reaches past the end. An
    // empty word is fine.
    if (!w.read(&len, sizeof len) || !w.skip(len)) return base::failure(cut_short(w));
  }

  // A checklist: each tensor is removed once met, so a failed lookup means an unknown name or a
  // second copy. Records may come in any order.
  std::map<std::string, TensorSpec> expected;
  // The pair's key is built before its value, so the name is copied before the spec is moved from.
  for (auto& spec : expected_tensors(h)) expected.emplace(spec.name, std::move(spec));
  const std::size_t wanted = expected.size();
  std::size_t seen = 0;
  while (w.left() > 0) {
    std::int32_t n_dims = 0;
    std::int32_t name_len = 0;
    std::int32_t ttype = 0;
    // A record starts with three 4-byte numbers, so 1 to 11 remaining bytes cannot begin one.
    if (w.left() < 12) return base::failure(fmt::format("{} stray bytes follow the last tensor", w.left()));
    (void)(w.read_i32(n_dims) && w.read_i32(name_len) && w.read_i32(ttype));
    // This bound protects the four-element array that the dimension loop fills.
    if (n_dims < 1 || n_dims > 4)
      return base::failure(fmt::format("a tensor record at byte {} is damaged", w.offset() - 12));
    // Dimensions the record leaves out count as 1, so a one-dimensional 384 matches the expected
    // 384, 1, 1.
    std::array<std::int32_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d)
      if (!w.read_i32(ne[static_cast<std::size_t>(d)])) return base::failure(cut_short(w));
    // Limits the allocation below before the name is read.
    if (name_len < 1 || name_len > 256)
      return base::failure(fmt::format("a tensor record at byte {} is damaged", w.offset()));
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!w.read(name.data(), name.size())) return base::failure(cut_short(w));

    const auto it = expected.find(name);
    if (it == expected.end())
      return base::failure(fmt::format("the model holds an unknown or repeated tensor ({})", name));
    // Taken out of the map first, because erase destroys the entry.
    const TensorSpec spec = std::move(it->second);
    expected.erase(it);
    ++seen;
    if (ne[0] != spec.ne[0] || ne[1] != spec.ne[1] || ne[2] != spec.ne[2] || ne[3] != 1)
      return base::failure(fmt::format("the tensor {} has the wrong shape", name));
    // The size comes from the expected shape and type, not from the record, so a damaged record
    // cannot steer the skip below.
    const auto bytes = tensor_bytes(spec.type, spec.ne);
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT || !bytes)
      return base::failure(fmt::format("the tensor {} has an unknown type", name));
    const auto file_type = static_cast<ggml_type>(ttype);
    const std::int64_t file_block = ggml_blck_size(file_type);
    // Some type numbers within ggml's range belong to removed types, which have no block or
    // element size.
    if (file_block <= 0 || ggml_type_size(file_type) == 0)
      return base::failure(fmt::format("the tensor {} has an unknown type", name));
    // whisper.cpp reads the tensor's own size; it accepts a stored type of the same byte count.
    const std::uint64_t elements = static_cast<std::uint64_t>(spec.ne[0]) *
                                   static_cast<std::uint64_t>(spec.ne[1]) *
                                   static_cast<std::uint64_t>(spec.ne[2]);
    // For an expected F16 tensor of 384 by 1536, 589824 elements stored as F16 give 1179648 bytes
    // and match; stored as F32 they give 2359296 and are refused.
    if (elements * ggml_type_size(file_type) / static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(spec.type))) != *bytes)
      return base::failure(fmt::format("the tensor {} has the wrong type", name));
    if (!w.skip(*bytes)) return base::failure(cut_short(w));
  }
  if (seen == 0) return base::failure("the model holds no tensors");
  // Unknown and repeated names have already failed, so a difference here means tensors are
  // missing.
  if (seen != wanted) return base::failure(fmt::format("the model holds {} of its {} tensors", seen, wanted));
  return base::success();
}

}  // namespace

base::Status check_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return base::failure(ec.message());
  // Closes the file on every return and does nothing for a null pointer. The Walker only borrows
  // the handle, so it must not outlive this.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return base::failure(std::error_code(errno, std::generic_category()).message());
  Walker walker(file.get(), size);
  return walk(walker);
}

}  // namespace speech
