// The weight sketch's pass: the blocks' tensors cut into work items of a
// size fixed by the model alone, each item's buckets summed on their own
// and the items added in order, so threads change the speed and never the
// bits.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel_families.h"
#include "llm_kernels.h"
#include "numeric.h"
#include "parallel_rows.h"
#include "sketch_kernels.h"

namespace velmar {
namespace llm {

namespace {

// A tensor of fewer elements than this many per bucket gives each element
// a bucket of its own (sketch_kernels.h): 4 lane chunks per bucket at least.
constexpr std::int64_t kLaneElementsPerBucket = 4 * kSketchLanes;
// Work items hold at least this many elements (and about a thousandth of
// the model in big ones), so the partial sums stay small beside the model.
constexpr std::int64_t kMinItem = std::int64_t{1} << 18;
constexpr std::int64_t kItemsPerModel = 1024;
// Elements of a strided tensor gathered at a time.
constexpr std::int64_t kGather = 32 * kSketchGroup;

SketchKeys keys_for(std::uint64_t seed, const SketchTensor& t, std::int64_t dim) {
    const std::uint64_t k = mix64(mix64(mix64(seed ^ 0x76656c6d61722d73ull) ^ t.block) ^ t.index);
    return {mix64(k ^ 0x7369676e73ull), mix64(k ^ 0x6275636b657473ull), t.numel < kLaneElementsPerBucket * dim, dim};
}

bool row_major(const SketchTensor& t) {
    std::int64_t expected = 1;
    for (int d = t.ndim; d-- > 0;) {
        if (t.sizes[d] != 1 && t.strides[d] != expected) return false;
        expected *= t.sizes[d];
    }
    return true;
}

double load_as_double(const char* p, DType dtype) {
    if (dtype == DType::F64) return *reinterpret_cast<const double*>(p);
    return detail::load_one(p, dtype);
}

// Elements [begin, end) of a tensor in row-major order of its indices.
struct Piece {
    std::size_t tensor;
    std::int64_t begin, end;
};

// Consecutive pieces of one block whose buckets are summed together.
struct Item {
    std::size_t block;
    std::size_t first_piece, end_piece;
};

// A tensor that is not one row-major run: gathered kGather elements at a
// time into doubles, then signed and scattered as a float64 run.
void sketch_gathered(const SketchTensor& t, const Piece& piece, const SketchKeys& keys, variants::SketchRun run,
                     double* partial) {
    const std::int64_t es = detail::element_size(t.dtype);
    const char* base = static_cast<const char*>(t.data);
    std::vector<std::int64_t> index(static_cast<std::size_t>(t.ndim), 0);
    std::int64_t offset = 0;
    std::int64_t rest = piece.begin;
    for (int d = t.ndim; d-- > 0;) {
        index[static_cast<std::size_t>(d)] = rest % t.sizes[d];
        rest /= t.sizes[d];
        offset += index[static_cast<std::size_t>(d)] * t.strides[d];
    }
    double buf[kGather];
    for (std::int64_t at = piece.begin; at < piece.end; at += kGather) {
        const std::int64_t n = std::min(kGather, piece.end - at);
        for (std::int64_t j = 0; j < n; ++j) {
            buf[j] = load_as_double(base + offset * es, t.dtype);
            for (int d = t.ndim; d-- > 0;) {
                std::int64_t& i = index[static_cast<std::size_t>(d)];
                offset += t.strides[d];
                if (++i < t.sizes[d]) break;
                offset -= i * t.strides[d];
                i = 0;
            }
        }
        run(buf, DType::F64, n, at, keys, partial);
    }
}

}  // namespace

void weight_sketch(const SketchTensor* tensors, std::size_t n_tensors, std::size_t n_blocks, std::int64_t dim,
                   std::uint64_t seed, double* out, int threads) {
    const std::size_t udim = static_cast<std::size_t>(dim);
    std::fill(out, out + n_blocks * udim, 0.0);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < n_tensors; ++i) total += tensors[i].numel;
    if (total == 0) return;

    std::vector<SketchKeys> keys(n_tensors);
    std::vector<bool> contiguous(n_tensors);
    for (std::size_t i = 0; i < n_tensors; ++i) {
        const SketchTensor& t = tensors[i];
        keys[i] = keys_for(seed, t, dim);
        contiguous[i] = row_major(t);
    }

    // Items: each tensor cut at multiples of the item size, and short pieces
    // of one block packed together up to that size.
    std::int64_t item_size = std::max({kMinItem, kSketchGroup * dim, total / kItemsPerModel});
    item_size = (item_size + kSketchGroup - 1) / kSketchGroup * kSketchGroup;
    std::vector<Piece> pieces;
    std::vector<Item> items;
    std::int64_t filled = 0;
    for (std::size_t i = 0; i < n_tensors; ++i) {
        const SketchTensor& t = tensors[i];
        for (std::int64_t begin = 0; begin < t.numel; begin += item_size) {
            const std::int64_t end = std::min(t.numel, begin + item_size);
            const bool joins = !items.empty() && items.back().block == t.block && filled + (end - begin) <= item_size;
            if (!joins) {
                items.push_back({t.block, pieces.size(), pieces.size()});
                filled = 0;
            }
            pieces.push_back({i, begin, end});
            items.back().end_piece = pieces.size();
            filled += end - begin;
        }
    }

    const variants::SketchRun run = weight_sketch_kernels().fns.run;
    std::vector<double> partials(items.size() * udim, 0.0);
    const std::int64_t n_items = static_cast<std::int64_t>(items.size());
    const int workers = detail::worker_count(threads, n_items, item_size);
    detail::split_rows(n_items, workers, [&](int, std::int64_t b, std::int64_t e) {
        for (std::int64_t k = b; k < e; ++k) {
            const Item& item = items[static_cast<std::size_t>(k)];
            double* partial = partials.data() + static_cast<std::size_t>(k) * udim;
            for (std::size_t p = item.first_piece; p < item.end_piece; ++p) {
                const Piece& piece = pieces[p];
                const SketchTensor& t = tensors[piece.tensor];
                if (contiguous[piece.tensor]) {
                    const char* from = static_cast<const char*>(t.data) + piece.begin * detail::element_size(t.dtype);
                    run(from, t.dtype, piece.end - piece.begin, piece.begin, keys[piece.tensor], partial);
                } else {
                    sketch_gathered(t, piece, keys[piece.tensor], run, partial);
                }
            }
        }
    });
    for (std::size_t k = 0; k < items.size(); ++k) {
        double* row = out + items[k].block * udim;
        const double* partial = partials.data() + k * udim;
        for (std::size_t j = 0; j < udim; ++j) row[j] += partial[j];
    }
}

}  // namespace llm
}  // namespace velmar
