// The JPEG compressor. As in dctdecode.cpp, libjpeg's fatal errors longjmp back to the setjmp of the
// call that is running; the frames between are libjpeg's and callbacks that own nothing.
#include "pdflib/filters/jpeg.h"

#include "base/diag.h"

#include <csetjmp>
#include <cstdio>
#include <new>
#include <jpeglib.h>
#include <jerror.h>

// cinfo.client_data points back here, so each callback finds its compressor. `created` tells free
// whether libjpeg's state exists, and `failed` stays set after a jump, which makes later calls
// refuse at once.
struct JpegCompressor {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_destination_mgr destination;
    std::jmp_buf jump;
    WriteBytes* output;
    bool created;
    bool failed;
    JOCTET buffer[4096];
};

namespace {

JpegCompressor* compressorOf(j_common_ptr cinfo) noexcept
{
    return static_cast<JpegCompressor*>(cinfo->client_data);
}

// Replaces libjpeg's default exit: it prints the message, then jumps to the setjmp of whichever
// call is running.
void errorExit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(compressorOf(cinfo)->jump, 1);
}

// Every libjpeg message becomes one fixed debug line, and libjpeg's own text is not formatted.
void outputMessage(j_common_ptr)
{
    outputDebugString("jpeg error occured \n");
}

// The sink may be any WriteBytes; an exception from it must not cross libjpeg's C frames, so it
// becomes a libjpeg error after the catch has ended.
bool deliver(JpegCompressor* c, int n)
{
    if (n <= 0)
        return true;
    bool ok = false;
    try {
        ok = c->output->writeBytes(c->buffer, n);
    } catch (...) {
        ok = false;
    }
    return ok;
}

void initDestination(j_compress_ptr cinfo)
{
    JpegCompressor* c = compressorOf(reinterpret_cast<j_common_ptr>(cinfo));
    c->destination.next_output_byte = c->buffer;
    c->destination.free_in_buffer = sizeof c->buffer;
}

// Called when all 4096 bytes are filled: it delivers them, resets the buffer and returns TRUE so
// that libjpeg continues.
boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    JpegCompressor* c = compressorOf(reinterpret_cast<j_common_ptr>(cinfo));
    if (!deliver(c, sizeof c->buffer))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    initDestination(cinfo);
    return TRUE;
}

void termDestination(j_compress_ptr cinfo)
{
    JpegCompressor* c = compressorOf(reinterpret_cast<j_common_ptr>(cinfo));
    // Delivers the partial last block. With 1000 bytes free, 3096 bytes go out.
    if (!deliver(c, static_cast<int>(sizeof c->buffer - c->destination.free_in_buffer)))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

bool startUnderJump(JpegCompressor* c, int width, int height, int quality, int bitsPerPixel)
{
    // The error manager is installed before setjmp and creation, so an error during creation also
    // reaches errorExit.
    c->cinfo.err = jpeg_std_error(&c->errors);
    c->errors.error_exit = errorExit;
    c->errors.output_message = outputMessage;
    c->cinfo.client_data = c;
    // After a jump, `created` may already be true, and free then destroys what was created.
    if (setjmp(c->jump))
        return false;
    jpeg_create_compress(&c->cinfo);
    c->created = true;
    c->destination.init_destination = initDestination;
    c->destination.empty_output_buffer = emptyOutputBuffer;
    c->destination.term_destination = termDestination;
    c->cinfo.dest = &c->destination;
    c->cinfo.image_width = width > 0 ? static_cast<JDIMENSION>(width) : 0;
    c->cinfo.image_height = height > 0 ? static_cast<JDIMENSION>(height) : 0;
    // 8 bits per pixel means one grayscale component; any other value means three RGB components.
    const bool gray = bitsPerPixel == 8;
    c->cinfo.input_components = gray ? 1 : 3;
    c->cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so it must come after that field is set.
    jpeg_set_defaults(&c->cinfo);
    // TRUE limits the quantization tables to baseline values.
    jpeg_set_quality(&c->cinfo, quality, TRUE);
    jpeg_start_compress(&c->cinfo, TRUE);
    return true;
}

bool writeUnderJump(JpegCompressor* c, const unsigned char* const* rows, int count)
{
    if (setjmp(c->jump)) {
        c->failed = true;
        return false;
    }
    // libjpeg's row type is not const, but it only reads the rows.
    JSAMPARRAY samples = const_cast<JSAMPARRAY>(rows);
    // Succeeds only when libjpeg accepted every one of the `count` rows.
    return jpeg_write_scanlines(&c->cinfo, samples, static_cast<JDIMENSION>(count)) == static_cast<JDIMENSION>(count);
}

bool finishUnderJump(JpegCompressor* c)
{
    if (setjmp(c->jump)) {
        c->failed = true;
        return false;
    }
    jpeg_finish_compress(&c->cinfo);
    return true;
}

} // namespace

JpegCompressorPtr jpegCompressStart(WriteBytes* output, int width, int height, int quality, int bitsPerPixel)
{
    // nothrow makes memory shortage return null instead of throwing, and the braces zero `created`
    // and `failed`.
    JpegCompressorPtr c(new (std::nothrow) JpegCompressor{});
    if (!c || !output)
        return nullptr;
    c->output = output;
    // On failure the pointer's deleter frees the compressor, destroying libjpeg's state if it was
    // created.
    if (!startUnderJump(c.get(), width, height, quality, bitsPerPixel))
        return nullptr;
    return c;
}

bool jpegWriteRows(JpegCompressor* c, const unsigned char* const* rows, int count)
{
    if (!c || c->failed || !rows || count <= 0)
        return false;
    return writeUnderJump(c, rows, count);
}

bool jpegCompressFinish(JpegCompressor* c)
{
    if (!c || c->failed)
        return false;
    return finishUnderJump(c);
}

void jpegCompressFree(JpegCompressor* c) noexcept
{
    if (!c)
        return;
    if (c->created)
        jpeg_destroy_compress(&c->cinfo);
    delete c;
}

void JpegCompressorFree::operator()(JpegCompressor* c) const noexcept
{
    jpegCompressFree(c);
}
