/*
 * Learns, for one channel, a linear change of the acoustic model's means from the words the
 * decoder recognised with confidence, and gives it back to that decoder. confidentWords takes the
 * words and their phones from the decoder's segmentation, and ChannelAdapter::offer queues them
 * with their audio for a worker thread. There learn computes the features again, aligns each
 * word's phones to its frames and adds those to MeanTransformEstimator's sums, from which run now
 * and then solves a transform. The caller fetches it with takeTransform and installs it with
 * applyTransform, so the worker does not touch the decoder. The queue, the finished transform, the
 * CPU time and the flags are shared under mutex_, while the sums belong to the worker alone.
 */
#include "Adaptation.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/fe.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>

namespace kv {
namespace {

// Reads in binary, so that the offsets the parsers below compute hold. Nothing when the file
// cannot be opened; an empty file gives an empty string, which those parsers refuse.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model parameter file of the trainer's binary form: a text header ending in "endhdr\n", a
// byte-order word, then codebooks, streams, densities, each stream's length, a count and the
// values. Only files in this machine's byte order are read.
struct ParameterFile {
    int codebooks = 0;
    int densities = 0;
    std::vector<int> streamLength;
    // Ordered by codebook, then stream, then density, then coefficient; PhoneCodebooks::index
    // counts on this order.
    std::vector<float> values;
};

// Each count is checked before it is used, so a truncated or foreign file gives nothing instead of
// a partly filled result. With 40 codebooks, 128 densities and three streams of 13, the count has
// to be 40 * 128 * 39 = 199680.
std::optional<ParameterFile> readParameters(const std::string& path) {
    const auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    const std::string_view text(*bytes);
    const auto header = text.find("endhdr\n");
    if (header == std::string_view::npos) return std::nullopt;
    // Seven characters for the marker itself, its line end included.
    std::size_t at = header + 7;
    // Copies the bytes instead of casting the pointer, since a text header of any length may leave
    // `at` unaligned. At the end of the file it returns false and moves nothing.
    auto next = [&](int32_t& out) {
        if (at + 4 > text.size()) return false;
        std::memcpy(&out, text.data() + at, 4);
        at += 4;
        return true;
    };
    int32_t order = 0;
    int32_t codebooks = 0;
    int32_t streams = 0;
    int32_t densities = 0;
    // A file in the other byte order shows this word as 0x44332211 and is refused here, before its
    // swapped counts could be believed.
    if (!next(order) || order != 0x11223344 || !next(codebooks) || !next(streams) ||
        !next(densities) || codebooks <= 0 || streams <= 0 || densities <= 0) {
        return std::nullopt;
    }
    ParameterFile file;
    file.codebooks = codebooks;
    file.densities = densities;
    long perDensity = 0;
    for (int s = 0; s < streams; ++s) {
        int32_t length = 0;
        if (!next(length) || length <= 0) return std::nullopt;
        file.streamLength.push_back(length);
        perDensity += length;
    }
    int32_t count = 0;
    // The product is taken in long, as it may exceed the 32 bits of count. The second test keeps
    // the copy below from reading past the end of the file.
    if (!next(count) || count != static_cast<long>(codebooks) * densities * perDensity ||
        at + static_cast<std::size_t>(count) * 4 > text.size()) {
        return std::nullopt;
    }
    file.values.resize(static_cast<std::size_t>(count));
    std::memcpy(file.values.data(), text.data() + at, file.values.size() * 4);
    return file;
}

// The base phones of a binary model definition, in their order: after its format description,
// ten counts (the phones' number first), then the names.
std::optional<std::vector<std::string>> readPhones(const std::string& path) {
    const auto bytes = readFile(path);
    if (!bytes || bytes->compare(0, 4, "BMDF") != 0) return std::nullopt;
    const std::string marker = "END FILE FORMAT DESCRIPTION\n";
    auto at = bytes->find(marker);
    if (at == std::string::npos) return std::nullopt;
    // One byte more than the marker is skipped, then the position is rounded up to a multiple of
    // four, where the counts begin: 101 becomes 104, and 104 stays.
    at += marker.size() + 1;
    at = (at + 3) / 4 * 4;
    // The ten counts take four bytes each; the first is read and the other nine are stepped over.
    if (at + 40 > bytes->size()) return std::nullopt;
    int32_t phones = 0;
    std::memcpy(&phones, bytes->data() + at, 4);
    at += 40;
    std::vector<std::string> names;
    // Each name ends in a zero byte. Running out of bytes before the promised number of names, or
    // a negative number, makes the two sizes differ below, and nothing is returned.
    while (static_cast<int>(names.size()) < phones && at < bytes->size()) {
        const auto end = bytes->find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        names.push_back(bytes->substr(at, end - at));
        at = end + 1;
    }
    if (static_cast<int>(names.size()) != phones) return std::nullopt;
    return names;
}

// Counts the calling thread's own work, so both readings of a difference must come from the same
// thread; time spent waiting or preempted does not show in it.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Solves a x = b in place by Gaussian elimination with partial pivoting; false when singular.
bool solve(std::vector<double> a, std::vector<double>& b) {
    // The matrix is n by n, row after row, and is a copy, so the caller's stays as it was. The
    // solution replaces b; after a false return b may be half changed and must not be used.
    const std::size_t n = b.size();
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < n; ++row) {
            if (std::abs(a[row * n + col]) > std::abs(a[pivot * n + col])) pivot = row;
        }
        // The largest entry left in the column is still practically zero, and dividing by it would
        // blow up the factors below.
        if (std::abs(a[pivot * n + col]) < 1e-12) return false;
        if (pivot != col) {
            for (std::size_t k = 0; k < n; ++k) std::swap(a[col * n + k], a[pivot * n + k]);
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t row = col + 1; row < n; ++row) {
            const double factor = a[row * n + col] / a[col * n + col];
            for (std::size_t k = col; k < n; ++k) a[row * n + k] -= factor * a[col * n + k];
            b[row] -= factor * b[col];
        }
    }
    // Back substitution from the last row up, each row using the unknowns already found below it.
    // The test comes before the decrement, so the unsigned row stops after 0 without wrapping.
    for (std::size_t row = n; row-- > 0;) {
        double sum = b[row];
        for (std::size_t k = row + 1; k < n; ++k) sum -= a[row * n + k] * b[k];
        b[row] = sum / a[row * n + row];
    }
    return true;
}

}  // namespace

// Returns null when a file is missing or malformed or the means and variances differ in shape; a
// failure is not remembered, so the next call tries again.
std::shared_ptr<const PhoneCodebooks> PhoneCodebooks::load(const std::string& acousticModel) {
    // Both channels' decoders use one model: its codebooks are read once.
    static std::mutex mutex;
    // Weak references, so the cache does not keep a model in memory once its last user is gone.
    static std::map<std::string, std::weak_ptr<const PhoneCodebooks>> loaded;
    // Held while the files are read: a second caller for the same model waits and then shares the
    // first one's result instead of reading them again.
    std::lock_guard lock(mutex);
    if (auto books = loaded[acousticModel].lock()) return books;
    auto means = readParameters(acousticModel + "/means");
    auto variances = readParameters(acousticModel + "/variances");
    auto phones = readPhones(acousticModel + "/mdef");
    if (!means || !variances || !phones || means->streamLength != variances->streamLength ||
        means->densities != variances->densities) {
        return nullptr;
    }
    auto books = make(std::move(*phones), means->streamLength, means->densities,
                      std::move(means->values), std::move(variances->values));
    loaded[acousticModel] = books;
    return books;
}

// Takes one codebook per phone, in the same order, so a phone's position in the list is its
// codebook's number. Null when either array's size is not phones times densities times the sum of
// the stream lengths; this also catches a phone list that does not belong to the parameters.
std::shared_ptr<const PhoneCodebooks> PhoneCodebooks::make(std::vector<std::string> phones,
                                                           std::vector<int> streamLength,
                                                           int densities, std::vector<float> means,
                                                           std::vector<float> variances) {
    long perCodebook = 0;
    for (int length : streamLength) perCodebook += static_cast<long>(length) * densities;
    const auto expected = static_cast<std::size_t>(perCodebook) * phones.size();
    if (phones.empty() || densities <= 0 || perCodebook <= 0 || means.size() != expected ||
        variances.size() != expected) {
        return nullptr;
    }
    auto books = std::shared_ptr<PhoneCodebooks>(new PhoneCodebooks());
    books->codebooks_ = static_cast<int>(phones.size());
    books->densities_ = densities;
    books->streamLength_ = std::move(streamLength);
    // Streams of 13, 13 and 13 get the offsets 0, 13 and 26, and dimensions_ ends at 39.
    for (int length : books->streamLength_) {
        books->streamOffset_.push_back(books->dimensions_);
        books->dimensions_ += length;
    }
    books->phones_ = std::move(phones);
    books->means_ = std::move(means);
    books->variances_ = std::move(variances);
    // Has to come before the normalisers, so that they and the distances use the same variances; a
    // zero variance would make both infinite.
    for (float& v : books->variances_) v = std::max(v, 1e-4f);  // the library's variance floor
    books->logNormalisers_.resize(static_cast<std::size_t>(books->codebooks_) *
                                  static_cast<std::size_t>(books->streams()) *
                                  static_cast<std::size_t>(densities));
    // The part of each Gaussian's log density that does not depend on the frame, worked out once
    // because logLikelihood needs it for each density of each frame. Thirteen variances of 1 give
    // -0.5 * 13 * log(2 pi), about -11.95.
    for (int c = 0; c < books->codebooks_; ++c) {
        for (int s = 0; s < books->streams(); ++s) {
            for (int d = 0; d < densities; ++d) {
                const float* var = books->variance(c, s, d);
                double sum = 0;
                for (int i = 0; i < books->streamLength(s); ++i) {
                    sum += std::log(2 * std::numbers::pi * var[i]);
                }
                books->logNormalisers_[books->densityIndex(c, s, d)] = -0.5 * sum;
            }
        }
    }
    return books;
}

// Gives -1 for a phone the model lacks; learn then leaves out the whole word.
int PhoneCodebooks::codebookOf(const std::string& phone) const {
    const auto found = std::find(phones_.begin(), phones_.end(), phone);
    return found == phones_.end() ? -1 : static_cast<int>(found - phones_.begin());
}

// Where a density's first coefficient lies in means_ and variances_ alike. With 128 densities and
// three streams of 13, codebook 2, stream 1, density 5 starts at 2 * 4992 + 13 * 128 + 5 * 13 =
// 11713.
std::size_t PhoneCodebooks::index(int codebook, int stream, int density) const {
    // Per codebook all its streams' densities; per stream, its densities one after the other.
    const auto perCodebook = static_cast<std::size_t>(densities_) * dimensions_;
    return static_cast<std::size_t>(codebook) * perCodebook +
           static_cast<std::size_t>(streamOffset(stream)) * densities_ +
           static_cast<std::size_t>(density) * streamLength(stream);
}

const float* PhoneCodebooks::mean(int codebook, int stream, int density) const {
    return means_.data() + index(codebook, stream, density);
}

const float* PhoneCodebooks::variance(int codebook, int stream, int density) const {
    return variances_.data() + index(codebook, stream, density);
}

// Counts densities, not coefficients, so it must not be mixed up with index: in the same example
// it gives (2 * 3 + 1) * 128 + 5 = 901.
std::size_t PhoneCodebooks::densityIndex(int codebook, int stream, int density) const {
    return (static_cast<std::size_t>(codebook) * static_cast<std::size_t>(streams()) +
            static_cast<std::size_t>(stream)) *
               static_cast<std::size_t>(densities_) +
           static_cast<std::size_t>(density);
}

double PhoneCodebooks::logNormaliser(int codebook, int stream, int density) const {
    return logNormalisers_[densityIndex(codebook, stream, density)];
}

// Scores a frame against one phone's codebook: in each stream a mixture of the densities, all of
// equal weight, and the streams' logarithms added. When asked, it also gives each density's share
// of the frame, stream after stream as addFrame reads them, the shares of one stream adding up to
// 1.
double PhoneCodebooks::logLikelihood(const float* feature, int codebook,
                                     std::vector<double>* posteriors) const {
    if (posteriors) posteriors->resize(static_cast<std::size_t>(streams()) * densities_);
    std::vector<double> scores(static_cast<std::size_t>(densities_));
    double total = 0;
    for (int s = 0; s < streams(); ++s) {
        const float* x = feature + streamOffset(s);
        double best = -std::numeric_limits<double>::infinity();
        for (int d = 0; d < densities_; ++d) {
            const float* mu = mean(codebook, s, d);
            const float* var = variance(codebook, s, d);
            double sum = 0;
            for (int i = 0; i < streamLength(s); ++i) {
                const double diff = x[i] - mu[i];
                sum += diff * diff / var[i];
            }
            scores[static_cast<std::size_t>(d)] = logNormaliser(codebook, s, d) - 0.5 * sum;
            best = std::max(best, scores[static_cast<std::size_t>(d)]);
        }
        double mass = 0;
        for (double& score : scores) {
            // The best score is taken out before the exponential, since scores far below zero
            // would all become 0 and leave nothing to divide by. This way the best density counts
            // 1 and mass is at least 1.
            score = std::exp(score - best);
            mass += score;
        }
        // The best score is put back here. Two densities at -1000 and -1001 give a mass of 1.368
        // and a stream score of -1000 + log(1.368 / 2), about -1000.38; their shares are 0.73 and
        // 0.27.
        total += best + std::log(mass / densities_);
        if (posteriors) {
            for (int d = 0; d < densities_; ++d) {
                (*posteriors)[static_cast<std::size_t>(s) * densities_ +
                              static_cast<std::size_t>(d)] =
                    scores[static_cast<std::size_t>(d)] / mass;
            }
        }
    }
    return total;
}

// Sets up one least-squares problem per feature coefficient, with one unknown for the bias and one
// for each mean of its stream. A stream of 13 brings 13 matrices of 14 by 14. They follow each
// other by stream and then coefficient, the order in which addFrame and transformText count `row`.
MeanTransformEstimator::MeanTransformEstimator(std::shared_ptr<const PhoneCodebooks> codebooks,
                                               Form form)
    : codebooks_(std::move(codebooks)), form_(form) {
    for (int s = 0; s < codebooks_->streams(); ++s) {
        const auto n = static_cast<std::size_t>(codebooks_->streamLength(s) + 1);
        for (int i = 0; i < codebooks_->streamLength(s); ++i) {
            matrices_.emplace_back(n * n, 0.0);
            sides_.emplace_back(n, 0.0);
        }
    }
}

// Adds a frame to the normal equations of the transform that brings the codebook's means closest
// to what was observed. The posteriors must come from logLikelihood for this same feature and
// codebook.
void MeanTransformEstimator::addFrame(const float* feature, int codebook,
                                      const std::vector<double>& posteriors) {
    // Densities that hold less than this of a frame change nothing that shows.
    constexpr double kNegligible = 1e-3;
    const auto& books = *codebooks_;
    std::vector<double> extended;
    std::size_t row = 0;
    for (int s = 0; s < books.streams(); ++s) {
        const int length = books.streamLength(s);
        const auto n = static_cast<std::size_t>(length + 1);
        // Element 0 stays 1 and stands for the bias; the density's means are copied in behind it.
        extended.assign(n, 1.0);
        for (int d = 0; d < books.densities(); ++d) {
            const double gamma = posteriors[static_cast<std::size_t>(s) * books.densities() +
                                            static_cast<std::size_t>(d)];
            if (gamma < kNegligible) continue;
            const float* mu = books.mean(codebook, s, d);
            const float* var = books.variance(codebook, s, d);
            std::copy(mu, mu + length, extended.begin() + 1);
            for (int i = 0; i < length; ++i) {
                // A density counts by its share of the frame, and a coefficient with a small
                // variance counts more, as a miss there is less likely to be chance. The variance
                // differs per coefficient, so each one needs its own matrix.
                const double weight = gamma / var[i];
                const double observed = feature[books.streamOffset(s) + i];
                auto& matrix = matrices_[row + static_cast<std::size_t>(i)];
                auto& side = sides_[row + static_cast<std::size_t>(i)];
                if (form_ == Form::Full) {
                    for (std::size_t a = 0; a < n; ++a) {
                        const double wa = weight * extended[a];
                        side[a] += wa * observed;
                        for (std::size_t b = 0; b < n; ++b) matrix[a * n + b] += wa * extended[b];
                    }
                } else {
                    // Here a coefficient depends on the bias and on its own mean alone, so four
                    // entries of the matrix and two of the side are filled. The others stay zero
                    // until transformText deals with them.
                    const std::size_t own = static_cast<std::size_t>(i) + 1;
                    for (std::size_t a : {std::size_t{0}, own}) {
                        side[a] += weight * extended[a] * observed;
                        for (std::size_t b : {std::size_t{0}, own}) {
                            matrix[a * n + b] += weight * extended[a] * extended[b];
                        }
                    }
                }
            }
        }
        row += static_cast<std::size_t>(length);
    }
    // One per frame, however many densities were passed over: the prior is scaled by this count,
    // and run times its solving by it.
    frames_ += 1;
}

// Solves all coefficients and writes them in the text form the library reads: for each stream its
// length, the matrix, the biases and the variances' factors. Nothing when one system is singular.
// The prior goes into copies, so the sums stay pure data and can take more frames and be solved
// again.
std::optional<std::string> MeanTransformEstimator::transformText(double priorFrames) const {
    const auto& books = *codebooks_;
    std::ostringstream out;
    out.precision(7);
    // One transform class, shared by all codebooks, so phones not heard yet are adapted too.
    out << "1\n" << books.streams() << "\n";
    std::size_t row = 0;
    for (int s = 0; s < books.streams(); ++s) {
        const int length = books.streamLength(s);
        const auto n = static_cast<std::size_t>(length + 1);
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < length; ++i, ++row) {
            const std::size_t own = static_cast<std::size_t>(i) + 1;
            std::vector<double> matrix = matrices_[row];
            std::vector<double> side = sides_[row];
            // The prior: each coefficient held towards no change (its own mean, no bias) with the
            // weight of priorFrames frames of the data's own average.
            for (std::size_t a = 0; a < n; ++a) {
                const bool used = form_ == Form::Full || a == 0 || a == own;
                if (!used) {
                    // An unused unknown has an empty row and column, which would make the system
                    // singular; a 1 on the diagonal with a 0 at the side makes it come out as
                    // exactly 0.
                    matrix[a * n + a] = 1.0;
                    side[a] = 0.0;
                    continue;
                }
                // The diagonal over the frame count is the data's average weight per frame. A
                // diagonal of 300 after 100 frames with priorFrames at 50 gives a prior of 150, so
                // the data outweighs the pull two to one. The lower bounds avoid a zero prior for
                // a coefficient without data and a division by zero frames.
                const double prior =
                    priorFrames * std::max(matrix[a * n + a], 1e-9) / std::max(frames_, 1.0);
                matrix[a * n + a] += prior;
                side[a] += prior * (a == own ? 1.0 : 0.0);
            }
            if (!solve(matrix, side)) return std::nullopt;
            // After solving, side holds the bias at 0 and the factor of mean k at k + 1, which is
            // why the matrix and the biases are written apart below.
            rows.push_back(side);
        }
        out << length << "\n";
        for (const auto& coefficients : rows) {
            for (int k = 0; k < length; ++k)
                out << coefficients[static_cast<std::size_t>(k) + 1] << ' ';
            out << '\n';
        }
        for (const auto& coefficients : rows) out << coefficients[0] << ' ';
        out << '\n';
        // A factor of 1 for each variance: only the means are adapted.
        for (int k = 0; k < length; ++k) out << "1 ";
        out << '\n';
    }
    return out.str();
}

// Null when the model's files cannot be used or no front end can be made. The front end is built
// from the decoder's own configuration, so its cepstra match, but it is a separate one, as the
// worker runs it while the decoder is busy with its own.
std::unique_ptr<ChannelAdapter> ChannelAdapter::forDecoder(ps_decoder_s* ps,
                                                           const std::string& acousticModel,
                                                           const AdaptationSettings& settings) {
    auto codebooks = PhoneCodebooks::load(acousticModel);
    if (!codebooks) return nullptr;
    fe_t* frontEnd = fe_init_auto_r(ps_get_config(ps));
    if (frontEnd == nullptr) return nullptr;
    auto adapter = std::make_unique<ChannelAdapter>(std::move(codebooks), frontEnd, settings);
    fe_free(frontEnd);  // the adapter holds its own reference
    return adapter;
}

// The worker starts running as soon as worker_ is initialised, so the members that run uses must
// be declared before it in the class.
ChannelAdapter::ChannelAdapter(std::shared_ptr<const PhoneCodebooks> codebooks, fe_s* frontEnd,
                               AdaptationSettings settings)
    : codebooks_(std::move(codebooks)),
      frontEnd_(fe_retain(frontEnd)),
      settings_(settings),
      estimator_(codebooks_, settings.form),
      nextAt_(settings.firstFrames),
      worker_(&ChannelAdapter::run, this) {}

// The flag is set under the mutex so that the worker cannot miss it between its test and its wait.
// An utterance being learned is finished, waiting ones are dropped, and the front end may go only
// after the join, as learn uses it.
ChannelAdapter::~ChannelAdapter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    fe_free(frontEnd_);
}

// Returns at once unless learnBeforeNextUtterance is set. With four utterances already waiting the
// new one is dropped, not the oldest.
void ChannelAdapter::offer(AdaptationUtterance utterance) {
    // More than this waiting means the worker cannot keep up; it catches up on later speech.
    constexpr std::size_t kMaxWaiting = 4;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxWaiting) return;
        queue_.push_back(std::move(utterance));
    }
    // Both the worker and drain wait on this one condition, so waking a single thread might wake
    // the wrong one.
    changed_.notify_all();
    if (settings_.learnBeforeNextUtterance) drain();
}

// Hands out each transform once. One that was not fetched before the next was solved is replaced
// by it, which loses nothing, as the later one rests on all the frames so far.
std::optional<std::string> ChannelAdapter::takeTransform() {
    std::lock_guard lock(mutex_);
    return std::exchange(transform_, std::nullopt);
}

// An empty queue is not enough: the last utterance has left it while it is still being learned,
// and busy_ covers that time.
void ChannelAdapter::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

// Covers finished utterances; the one being learned is added when it is done.
double ChannelAdapter::cpuSeconds() const {
    std::lock_guard lock(mutex_);
    return cpuSeconds_;
}

// The mutex is held except while learning and solving, so offer and takeTransform do not wait for
// that work. estimator_ and nextAt_ need no lock, as no other thread uses them once this one runs.
void ChannelAdapter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        AdaptationUtterance utterance = std::move(queue_.front());
        queue_.pop_front();
        // Set before the mutex is released, or drain could find the queue empty and nobody busy.
        busy_ = true;
        lock.unlock();
        const double before = threadCpuSeconds();
        learn(utterance);
        std::optional<std::string> transform;
        // Solving costs far more than adding a frame, so it waits for enough new ones. With
        // firstFrames at 500 and everyFrames at 300, an utterance that brings the count to 520 is
        // solved, and the next solving comes at 820 or later.
        if (estimator_.frames() >= nextAt_) {
            transform = estimator_.transformText(settings_.priorFrames);
            nextAt_ = estimator_.frames() + settings_.everyFrames;
        }
        const double used = threadCpuSeconds() - before;
        lock.lock();
        // When the solving failed, an earlier transform not yet fetched stays.
        if (transform) transform_ = std::move(transform);
        cpuSeconds_ += used;
        busy_ = false;
        changed_.notify_all();
    }
}

// Turns one utterance into frames for the estimator. Words that do not fit the audio or the phone
// list are skipped one by one; an utterance without words, of another feature shape or too short
// adds nothing.
void ChannelAdapter::learn(const AdaptationUtterance& utterance) {
    const auto& books = *codebooks_;
    // The features below are built as 39 values in a row, which suits a model with one stream of
    // 39 as well as one with three of 13.
    if (utterance.words.empty() || books.dimensions() != 3 * 13) return;
    // The front end's cepstra of the whole utterance, from a fresh start as the decoder's was at
    // the utterance's look-back; its voice detector passes the same frames.
    const int cepstra = fe_get_output_size(frontEnd_);
    if (cepstra != 13 || utterance.cepstralMean.size() != 13) return;
    fe_start_stream(frontEnd_);
    fe_start_utt(frontEnd_);
    const int16* samples = utterance.audio.data();
    size_t left = utterance.audio.size();
    // One frame per 160 samples and eight to spare: 16000 samples get room for 108.
    int32 capacity = static_cast<int32>(left / 160 + 8);
    auto** buffer =
        static_cast<mfcc_t**>(ckd_calloc_2d(static_cast<size_t>(capacity), 13, sizeof(mfcc_t)));
    // Goes in as the room in the buffer and comes back as the number of frames written.
    int32 produced = capacity;
    int32 firstIndex = -1;
    fe_process_frames(frontEnd_, &samples, &left, buffer, &produced, &firstIndex);
    int32 last = 0;
    // Ending the utterance may give one more frame from the samples left over, which needs a free
    // row.
    if (produced < capacity) {
        fe_end_utt(frontEnd_, buffer[produced], &last);
        produced += last;
    }
    if (produced < 8) {
        ckd_free_2d(buffer);
        return;
    }
    // Speech from the audio's first frame on is reported as starting before it (by the look-back
    // the voice detector would have kept).
    firstIndex = std::max(firstIndex, 0);
    std::vector<std::array<float, 13>> cep(static_cast<std::size_t>(produced));
    for (int32 t = 0; t < produced; ++t) {
        // The same mean is taken from all the utterance's frames, so it cancels in the differences
        // below and shifts the first 13 values alone.
        for (int i = 0; i < 13; ++i) {
            cep[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] =
                static_cast<float>(buffer[t][i]) -
                utterance.cepstralMean[static_cast<std::size_t>(i)];
        }
    }
    ckd_free_2d(buffer);
    // Static, first and second differences as the model's features: c, c[t+2] - c[t-2],
    // (c[t+3] - c[t-1]) - (c[t+1] - c[t-3]), the edges repeated.
    auto at = [&](long t) -> const std::array<float, 13>& {
        return cep[static_cast<std::size_t>(std::clamp<long>(t, 0, produced - 1))];
    };
    std::vector<float> features(static_cast<std::size_t>(produced) * 39);
    for (long t = 0; t < produced; ++t) {
        float* f = features.data() + t * 39;
        for (int i = 0; i < 13; ++i) {
            const auto k = static_cast<std::size_t>(i);
            f[i] = at(t)[k];
            f[13 + i] = at(t + 2)[k] - at(t - 2)[k];
            f[26 + i] = (at(t + 3)[k] - at(t - 1)[k]) - (at(t + 1)[k] - at(t - 3)[k]);
        }
    }
    // The decoder's number for row 0 of the features. With firstFrame 200 and firstIndex 5, a word
    // from 230 to 260 covers rows 25 to 55, the last not included.
    const long origin = utterance.firstFrame + firstIndex;
    std::vector<double> posteriors;
    for (const auto& word : utterance.words) {
        std::vector<int> phones;
        for (const auto& phone : word.phones) {
            const int codebook = books.codebookOf(phone);
            // Stopping here leaves fewer codebooks than phones, which the test below takes as a
            // reason to skip the word.
            if (codebook < 0) break;
            phones.push_back(codebook);
        }
        const long begin = word.startFrame - origin;
        // A word running past the last frame is cut short there, while one that begins before the
        // first is skipped, since its first phones would be missing.
        const long end = std::min<long>(word.endFrame - origin, produced);
        const long frames = end - begin;
        if (phones.size() != word.phones.size() || phones.empty() || begin < 0 ||
            frames < static_cast<long>(phones.size())) {
            continue;
        }
        // The phones in order over the word's frames, each at least one frame (Viterbi).
        const std::size_t n = phones.size();
        // For frame t and phone j, the best score of a path that is in that phone at that frame.
        // Minus infinity marks what cannot be reached, such as the third phone at the second
        // frame.
        std::vector<double> score(static_cast<std::size_t>(frames) * n,
                                  -std::numeric_limits<double>::infinity());
        std::vector<unsigned char> stayed(score.size(), 0);
        std::vector<double> like(static_cast<std::size_t>(frames) * n);
        for (long t = 0; t < frames; ++t) {
            for (std::size_t j = 0; j < n; ++j) {
                like[static_cast<std::size_t>(t) * n + j] =
                    books.logLikelihood(features.data() + (begin + t) * 39, phones[j], nullptr);
            }
        }
        // Only the first phone may start the word; the others keep minus infinity in this frame.
        score[0] = like[0];
        for (long t = 1; t < frames; ++t) {
            for (std::size_t j = 0; j < n; ++j) {
                const auto here = static_cast<std::size_t>(t) * n + j;
                // The same phone one frame earlier; one place before it is the preceding phone. No
                // phone can be skipped, and no transition has a cost of its own.
                const double stay = score[here - n];
                const double move =
                    j > 0 ? score[here - n - 1] : -std::numeric_limits<double>::infinity();
                // The first phone has nothing to move from, so it is marked as stayed each time,
                // and the way back below cannot step under phone 0.
                stayed[here] = stay >= move;
                score[here] = std::max(stay, move) + like[here];
            }
        }
        // Follows the best path back from the last phone at the last frame. The likelihood is
        // computed again for the chosen phone alone, this time with the posteriors; that the
        // frames arrive in reverse does not matter to sums.
        std::size_t j = n - 1;
        for (long t = frames - 1; t >= 0; --t) {
            const float* feature = features.data() + (begin + t) * 39;
            books.logLikelihood(feature, phones[j], &posteriors);
            estimator_.addFrame(feature, phones[j], posteriors);
            if (t > 0 && !stayed[static_cast<std::size_t>(t) * n + j]) --j;
        }
    }
}

}  // namespace kv

namespace kv {

// Lists the words of the decoder's current result whose posterior probability reaches
// minConfidence, with their phones and frames. framesCountedTwice is taken off the decoder's frame
// numbers to bring them to the count the utterance uses.
std::vector<AdaptationUtterance::Word> confidentWords(ps_decoder_s* ps, long framesCountedTwice,
                                                      double minConfidence) {
    std::vector<AdaptationUtterance::Word> words;
    logmath_t* lmath = ps_get_logmath(ps);
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
        const char* name = ps_seg_word(seg);
        // Sentence marks, silences and noises are written with these first characters; they are no
        // speech to learn from.
        if (name == nullptr || name[0] == '<' || name[0] == '[' || name[0] == '+') continue;
        int32 ascr = 0;
        int32 lscr = 0;
        int32 lback = 0;
        if (logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback)) < minConfidence) continue;
        // The string belongs to the caller and is freed once the stream has its copy. A word
        // without a pronunciation is passed over, as there would be nothing to align.
        char* pronunciation = ps_lookup_word(ps, name);
        if (pronunciation == nullptr) continue;
        AdaptationUtterance::Word word;
        std::istringstream phones(pronunciation);
        ckd_free(pronunciation);
        for (std::string phone; phones >> phone;) word.phones.push_back(phone);
        int sf = 0;
        int ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        word.startFrame = sf - framesCountedTwice;
        // The decoder's end frame is the word's last, so one is added to get the first frame after
        // it. Frames 120 to 129 with 20 counted twice become 100 to 110, ten frames long.
        word.endFrame = ef + 1 - framesCountedTwice;
        words.push_back(std::move(word));
    }
    return words;
}

// Returns false when the file cannot be made or written, or the library refuses the text or the
// transform. On success the decoder owns the transform, so it is not freed here.
bool applyTransform(ps_decoder_s* ps, const std::string& transformText) {
    // The library reads a transform only from a path: an anonymous in-memory file gives it one.
    const int fd = ::memfd_create("kv-transform", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool written = true;
    // A write may take just part of the text, so it goes on from where the last one ended. An
    // interrupted one is tried again; another error, or no progress, gives up.
    for (std::size_t done = 0; written && done < transformText.size();) {
        const ssize_t n = ::write(fd, transformText.data() + done, transformText.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // Opening the descriptor's path starts a fresh read position at the beginning, although fd
    // itself stands at the end after writing. The library has read all it needs when this returns,
    // so fd can be closed next.
    ps_mllr_t* transform =
        written ? ps_mllr_read(("/proc/self/fd/" + std::to_string(fd)).c_str()) : nullptr;
    ::close(fd);
    if (transform == nullptr) return false;
    return ps_update_mllr(ps, transform) != nullptr;
}

}  // namespace kv
