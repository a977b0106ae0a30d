// libjpeg reports fatal errors through error_exit, which must not return. Ours longjmps back to the
// one setjmp in this file; only libjpeg's C frames and callbacks that own nothing lie between, so no
// destructor is skipped. Everything the jump must see lives in DctJob, reached through a pointer.
#include "pdflib/filters/jpeg.h"

#include "base/diag.h"
#include "base/text.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

namespace {

struct DctJob {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    std::jmp_buf jump;
    const unsigned char* data;
    int length;
    GrowBuffer* out;
    DctImage image;
    int maxOutput;
    bool created;
    bool overLimit;
    bool dataMissing;
};

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};
constexpr long kWorkingMemory = 16L << 20;

DctJob* jobOf(j_common_ptr cinfo) noexcept
{
    return static_cast<DctJob*>(cinfo->client_data);
}

void errorExit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(jobOf(cinfo)->jump, 1);
}

void outputMessage(j_common_ptr)
{
    outputDebugString("jpeg error occured \n");
}

void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    // Entropy data that runs into a marker (or the end) before the image is complete: the rows
    // libjpeg makes up from there are not the image.
    if (cinfo->err->msg_code == JWRN_HIT_MARKER)
        jobOf(cinfo)->dataMissing = true;
    if (cinfo->err->num_warnings++ == 0)
        (*cinfo->err->output_message)(cinfo);
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// Past the end, an EOI marker as the standard file source does: data that lacks only its EOI still
// decodes, and data cut inside the scan shows as JWRN_HIT_MARKER.
boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kFakeEoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long n)
{
    if (n <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    if (static_cast<size_t>(n) > src->bytes_in_buffer) {
        fillInputBuffer(cinfo); // skipping past the end lands on the end
        return;
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= static_cast<size_t>(n);
}

// Scale by the pixel count so that very large images stay within memory.
unsigned scaleDenominator(long long pixels) noexcept
{
    if (pixels <= 25'000'000)
        return 1;
    if (pixels <= 64'000'000)
        return 2;
    if (pixels <= 225'000'000)
        return 4;
    return 8;
}

// The only function that calls setjmp. True with job->out holding every row.
bool decodeUnderJump(DctJob* job)
{
    job->cinfo.err = jpeg_std_error(&job->errors);
    job->errors.error_exit = errorExit;
    job->errors.output_message = outputMessage;
    job->errors.emit_message = emitMessage;
    job->cinfo.client_data = job;
    if (setjmp(job->jump)) {
        if (job->created)
            jpeg_destroy_decompress(&job->cinfo);
        return false;
    }
    jpeg_create_decompress(&job->cinfo);
    job->created = true;
    // Whole-image buffers (progressive and multi-scan images) are held to the budget too, with room
    // for libjpeg's own working memory.
    job->cinfo.mem->max_memory_to_use = job->maxOutput + kWorkingMemory;

    job->source.init_source = initSource;
    job->source.fill_input_buffer = fillInputBuffer;
    job->source.skip_input_data = skipInputData;
    job->source.resync_to_restart = jpeg_resync_to_restart;
    job->source.term_source = termSource;
    job->source.next_input_byte = job->data;
    job->source.bytes_in_buffer = static_cast<size_t>(job->length);
    job->cinfo.src = &job->source;

    jpeg_read_header(&job->cinfo, TRUE);
    job->cinfo.scale_num = 1;
    job->cinfo.scale_denom =
        scaleDenominator(static_cast<long long>(job->cinfo.image_width) * job->cinfo.image_height);
    jpeg_calc_output_dimensions(&job->cinfo);

    const long long rowBytes = static_cast<long long>(job->cinfo.output_width) * job->cinfo.output_components;
    const long long total = rowBytes * job->cinfo.output_height;
    if (total > job->maxOutput || !job->out->reserve(total)) {
        job->overLimit = total > job->maxOutput;
        jpeg_destroy_decompress(&job->cinfo);
        return false;
    }
    jpeg_start_decompress(&job->cinfo);
    job->image = {static_cast<int>(job->cinfo.output_width), static_cast<int>(job->cinfo.output_height),
                  job->cinfo.output_components};
    while (job->cinfo.output_scanline < job->cinfo.output_height) {
        JSAMPROW row = job->out->data() + static_cast<long long>(job->cinfo.output_scanline) * rowBytes;
        if (jpeg_read_scanlines(&job->cinfo, &row, 1) != 1 || job->dataMissing) {
            jpeg_destroy_decompress(&job->cinfo);
            return false;
        }
        job->out->setLength(static_cast<int>(job->cinfo.output_scanline * rowBytes));
    }
    // Every row is in; what follows the image (a missing EOI, trailing junk) does not matter.
    jpeg_abort_decompress(&job->cinfo);
    jpeg_destroy_decompress(&job->cinfo);
    return true;
}

} // namespace

bool dctDecode(const unsigned char* data, int length, GrowBuffer& out, DctImage* image, const DecodeBudget& budget)
{
    out.setLength(0);
    DctJob job{};
    job.data = data;
    job.length = length > 0 ? length : 0;
    job.out = &out;
    job.maxOutput = out.limit();
    const bool ok = decodeUnderJump(&job);
    if (job.overLimit)
        outputDebugString(formatString("Decoded data exceeds the limit %s (%d bytes)\n", budget.limitName, out.limit()));
    if (!ok) {
        out.setLength(0);
        return false;
    }
    if (image)
        *image = job.image;
    out.terminate();
    return true;
}
