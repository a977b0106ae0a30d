// The facade under many threads, as the automation server drives it: worker threads work on
// different documents at once, a document's calls run on one thread after another, and threads are
// started and ended round after round while the documents live on. The jobs open, append, n-up,
// put stationery on, set document information, attach, delete pages, save and fail on purpose; each
// checks its own result and code and the page count it expects, every save is opened again, and a
// sample of the saved files goes to qpdf after each round.
//
// Built with ThreadSanitizer (-DRQ_TSAN=ON, the small-object pool in use) by scripts/test, which runs
// a short form; any report of the sanitizer ends the run with a failure. A longer run:
//   build/tsan/tests/stress/facade_stress --threads 16 --jobs 7000 --rounds 10
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfcrypt.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <vector>

namespace {

struct Options {
    int threads = 12;
    int jobs = 2000;
    int rounds = 4;
    int checkEvery = 8; // every n-th save is checked by qpdf
};

// A folder for the run's files and its machine root, removed at the end.
struct Scratch {
    std::string path;
    Scratch()
    {
        std::string t = std::filesystem::temp_directory_path().string() + "/rq-stress-XXXXXX";
        if (!mkdtemp(t.data())) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        path = t;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// What went wrong, kept for the summary; the run fails when anything did.
class Faults {
public:
    void add(std::string what)
    {
        std::lock_guard lock(mutex_);
        if (++count_ <= 20)
            first_.push_back(std::move(what));
    }
    int count() const
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    void print() const
    {
        std::lock_guard lock(mutex_);
        for (const auto& what : first_)
            std::fprintf(stderr, "facade_stress: %s\n", what.c_str());
        if (count_ > static_cast<int>(first_.size()))
            std::fprintf(stderr, "facade_stress: ... %d faults in all\n", count_);
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> first_;
};

// The user password of the encrypted input; holds no state, so every thread shares one.
class UserPassword : public PasswordCallback {
public:
    bool accept(PdfCrypt& handler) override { return handler.authenticateUserPassword("user"); }
    bool ownerRights(PdfCrypt&) override { return false; }
};

struct Inputs {
    std::string one, three, damaged, encrypted, missing, missingAes256;
};

// One document of the pool and the page count its jobs so far must have left it with.
struct Slot {
    std::unique_ptr<Pdf> pdf;
    int pages = 0;
};

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

int runCommand(const std::string& command, std::string* output = nullptr)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        if (output)
            output->append(buffer, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool makePages(const std::string& path, int pages)
{
    Pdf pdf;
    for (int k = 1; k <= pages; ++k) {
        const std::string content = "0 0 m " + std::to_string(50 * k) + " 100 l S";
        if (!pdf.addPage(300, 400, content.data(), static_cast<int>(content.size())))
            return false;
    }
    return pdf.saveAs(path, nullptr, 0);
}

// The inputs every job draws on, made before the first thread starts.
Inputs makeInputs(const Scratch& scratch)
{
    Inputs in{scratch.file("one.pdf"), scratch.file("three.pdf"), scratch.file("damaged.pdf"),
              scratch.file("encrypted.pdf"), scratch.file("missing.pdf"), scratch.file("ERR_AES_256.pdf")};
    if (!makePages(in.one, 1) || !makePages(in.three, 3)) {
        std::fprintf(stderr, "facade_stress: cannot make the inputs\n");
        std::exit(2);
    }
    // The cross-reference section reads, the catalog has no page tree.
    const std::string body = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    std::ofstream(in.damaged, std::ios::binary)
        << body << "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \ntrailer\n<< /Size 2 /Root 1 0 R >>\n"
        << "startxref\n" << body.size() << "\n%%EOF\n";
    std::string said;
    const int rc = runCommand("qpdf --encrypt user owner 128 --use-aes=y -- '" + in.three + "' '" + in.encrypted + "'",
                              &said);
    if (rc != 0 && rc != 3) {
        std::fprintf(stderr, "facade_stress: qpdf cannot encrypt the input: %s\n", said.c_str());
        std::exit(2);
    }
    return in;
}

// Runs the jobs of one round on its own threads; the documents of the pool pass between them.
class Round {
public:
    Round(const Inputs& in, const Scratch& scratch, std::vector<Slot>& pool, Faults& faults, const Options& options)
        : in_(in), scratch_(scratch), pool_(pool), faults_(faults), options_(options)
    {
    }

    void run(int firstJob, int jobs)
    {
        next_ = firstJob;
        end_ = firstJob + jobs;
        std::vector<std::thread> threads;
        for (int t = 0; t < options_.threads; ++t)
            threads.emplace_back([this] { work(); });
        for (auto& t : threads)
            t.join();
    }

    std::atomic<int> saves{0};
    std::atomic<int> failures{0};
    std::vector<std::pair<std::string, int>> toCheck; // saved files for qpdf, with their page counts

private:
    void work()
    {
        for (int job = next_++; job < end_; job = next_++) {
            Slot slot = take(job);
            runJob(job, slot);
            give(std::move(slot));
        }
    }

    // A document at random from the pool: the thread that works on it last time is seldom this one.
    Slot take(int job)
    {
        std::lock_guard lock(poolMutex_);
        const size_t i = mix(static_cast<uint64_t>(job) * 7919) % pool_.size();
        Slot slot = std::move(pool_[i]);
        pool_.erase(pool_.begin() + static_cast<long>(i));
        return slot;
    }

    void give(Slot slot)
    {
        std::lock_guard lock(poolMutex_);
        pool_.push_back(std::move(slot));
    }

    void fault(int job, const std::string& what, const Pdf& pdf)
    {
        const auto message = Pdf::lastErrorMessage();
        faults_.add("job " + std::to_string(job) + ": " + what + " (pages " + std::to_string(pdf.getNumPages()) +
                    ", code " + std::to_string(pdf.lastErrorCode()) + ", last message " +
                    (message ? toNarrow(*message) : "none") + ")");
    }

    void expect(bool ok, int job, const char* what, const Pdf& pdf)
    {
        if (!ok)
            fault(job, what, pdf);
    }

    // A failure on purpose: false, with the code this call's own failure gives.
    void expectFailure(bool result, int job, const char* what, const Pdf& pdf, int code)
    {
        ++failures;
        if (result)
            fault(job, std::string(what) + " succeeded", pdf);
        else if (pdf.lastErrorCode() != code)
            fault(job, std::string(what) + ": code " + std::to_string(pdf.lastErrorCode()) + ", not " +
                           std::to_string(code), pdf);
    }

    void openFresh(Slot& slot, uint64_t r, int job)
    {
        // One file in three is encrypted: its jobs run through the security handler.
        const std::string& path = r % 3 == 0 ? in_.one : r % 3 == 1 ? in_.three : in_.encrypted;
        slot.pdf = std::make_unique<Pdf>();
        expect(slot.pdf->open(path, &password_), job, "open", *slot.pdf);
        slot.pages = slot.pdf->getNumPages() > 0 ? (path == in_.one ? 1 : 3) : 0;
    }

    void save(Slot& slot, int job)
    {
        Pdf& pdf = *slot.pdf;
        const std::string path = scratch_.file("job" + std::to_string(job) + ".pdf");
        ++saves;
        if (!pdf.saveAs(path, nullptr, 0)) {
            fault(job, "save", pdf);
            return;
        }
        // A document that came encrypted is saved with its own security handler: the password opens it.
        Pdf again;
        if (!again.open(path, &password_))
            fault(job, "saved file does not open", again);
        else if (again.getNumPages() != slot.pages)
            fault(job, "saved file opens with " + std::to_string(again.getNumPages()) + " pages, not " +
                           std::to_string(slot.pages), again);
        if (job % options_.checkEvery == 0) {
            std::lock_guard lock(poolMutex_);
            toCheck.emplace_back(path, slot.pages);
        } else {
            std::remove(path.c_str());
        }
    }

    void failOnPurpose(Slot& slot, uint64_t r, int job)
    {
        Pdf& pdf = *slot.pdf;
        switch (r % 6) {
        case 0: {
            Pdf other;
            expectFailure(other.open(in_.missing, nullptr), job, "open of a missing file", other, Pdf::CannotRead);
            break;
        }
        case 1: {
            Pdf other;
            expectFailure(other.open(in_.damaged, nullptr), job, "open of a damaged file", other, Pdf::NoError);
            break;
        }
        case 2: {
            Pdf other;
            expectFailure(other.open(in_.encrypted, nullptr), job, "open without a password", other,
                          Pdf::PasswordRefused);
            break;
        }
        case 3:
            // Its message carries the text that marks an AES-256 file, for the others' opens to meet.
            expectFailure(pdf.setStationery(toWide(in_.missingAes256), 0, -1, false), job, "missing stationery", pdf,
                          pdf.lastErrorCode());
            break;
        case 4:
            expectFailure(pdf.deletePage(slot.pages + 5), job, "deleting a page beyond the end", pdf,
                          pdf.lastErrorCode());
            break;
        default:
            expectFailure(pdf.attachFileData("x", 1, u"", u"", u""), job, "attachment without a name", pdf,
                          pdf.lastErrorCode());
        }
    }

    void runJob(int job, Slot& slot)
    {
        const uint64_t r = mix(static_cast<uint64_t>(job));
        const uint64_t p = r >> 8;
        if (!slot.pdf || slot.pages == 0) {
            openFresh(slot, p, job);
            return;
        }
        Pdf& pdf = *slot.pdf;
        int op = static_cast<int>(r % 10);
        // Documents stay small: a long one is laid out on sheets instead of growing further.
        if (op == 1 && slot.pages > 24)
            op = 2;
        switch (op) {
        case 0: openFresh(slot, p, job); return;
        case 1: {
            const bool three = p % 2 == 0;
            expect(pdf.append(three ? in_.three : in_.one, nullptr, u""), job, "append", pdf);
            slot.pages += three ? 3 : 1;
            break;
        }
        case 2: {
            const int perSheet = p % 2 == 0 ? 2 : 4;
            expect(pdf.applyNup(p % 4 < 2 ? u"A4" : u"Letter", perSheet, static_cast<int>(p % 3) * 5, 1), job,
                   "n-up", pdf);
            slot.pages = (slot.pages + perSheet - 1) / perSheet;
            break;
        }
        case 3:
            expect(pdf.setStationery(toWide(p % 2 == 0 ? in_.one : in_.three), static_cast<int>(p % 2),
                                     p % 3 == 0 ? -1 : 2, p % 4 < 2),
                   job, "stationery", pdf);
            break;
        case 4:
            expect(pdf.setDocInfo(u"Title", u"job " + toWide(std::to_string(job)), false), job, "document info", pdf);
            break;
        case 5: {
            const std::string data = "attached by job " + std::to_string(job);
            if (p % 2 == 0)
                expect(pdf.attachFileData(data.data(), static_cast<int>(data.size()), u"a note", u"",
                                          u"note" + toWide(std::to_string(job)) + u".txt"),
                       job, "attachment", pdf);
            else
                expect(pdf.attachZugferdInvoiceData("<Invoice/>", 10, u"factur-x.xml", u"the invoice", u"1.0",
                                                    u"BASIC", u"Alternative", u""),
                       job, "invoice", pdf);
            break;
        }
        case 6:
            if (slot.pages > 1) {
                expect(pdf.deletePage(static_cast<int>(p % static_cast<uint64_t>(slot.pages))), job, "delete", pdf);
                --slot.pages;
            }
            break;
        case 7: case 8: save(slot, job); break;
        default: failOnPurpose(slot, p, job);
        }
        if (pdf.getNumPages() != slot.pages) {
            fault(job, "operation " + std::to_string(op) + " left " + std::to_string(pdf.getNumPages()) +
                           " pages, not " + std::to_string(slot.pages), pdf);
            slot.pages = pdf.getNumPages();
        }
    }

    const Inputs& in_;
    const Scratch& scratch_;
    std::vector<Slot>& pool_;
    Faults& faults_;
    const Options& options_;
    UserPassword password_;
    std::mutex poolMutex_;
    std::atomic<int> next_{0};
    int end_ = 0;
};

// qpdf's check and page count of the files a round kept; each is removed once checked.
void checkWithQpdf(const std::vector<std::pair<std::string, int>>& files, Faults& faults)
{
    for (const auto& [path, pages] : files) {
        std::string said;
        if (runCommand("qpdf --password=user --check '" + path + "'", &said) != 0)
            faults.add("qpdf --check " + path + ": " + said);
        std::string count;
        runCommand("qpdf --password=user --show-npages '" + path + "'", &count);
        if (std::atoi(count.c_str()) != pages)
            faults.add("qpdf counts " + count + " pages in " + path + ", not " + std::to_string(pages));
        std::remove(path.c_str());
    }
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (value < 1)
            return false;
        if (!std::strcmp(argv[i], "--threads"))
            options.threads = value;
        else if (!std::strcmp(argv[i], "--jobs"))
            options.jobs = value;
        else if (!std::strcmp(argv[i], "--rounds"))
            options.rounds = value;
        else if (!std::strcmp(argv[i], "--check-every"))
            options.checkEvery = value;
        else
            return false;
    }
    return argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: facade_stress [--threads n] [--jobs n] [--rounds n] [--check-every n]\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const Scratch scratch;
    // The run's own machine: nothing it does touches the user's.
    setenv("RAVENQUILL_ROOT", scratch.file("machine").c_str(), 1);
    const Inputs in = makeInputs(scratch);

    Faults faults;
    std::vector<Slot> pool(static_cast<size_t>(2 * options.threads));
    int saves = 0;
    int failures = 0;
    int checked = 0;
    for (int round = 0; round < options.rounds; ++round) {
        const int first = options.jobs * round / options.rounds;
        const int last = options.jobs * (round + 1) / options.rounds;
        Round work(in, scratch, pool, faults, options);
        work.run(first, last - first);
        saves += work.saves;
        failures += work.failures;
        checked += static_cast<int>(work.toCheck.size());
        checkWithQpdf(work.toCheck, faults);
        // Half the documents end on this thread, which made none of them.
        for (size_t i = 0; i < pool.size(); i += 2)
            pool[i] = Slot{};
    }
    pool.clear();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("facade_stress: %d threads, %d jobs in %d rounds, %d saves (%d checked by qpdf), %d deliberate "
                "failures, %d faults, %.1f s\n",
                options.threads, options.jobs, options.rounds, saves, checked, failures, faults.count(), seconds);
    faults.print();
    return faults.count() == 0 ? 0 : 1;
}
