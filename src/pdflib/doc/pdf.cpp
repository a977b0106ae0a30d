#include "pdflib/doc/pdf.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/files.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/digsig.h"
#include "pdflib/write/pdfwriter.h"

#include <atomic>
#include <mutex>

namespace {

constexpr const char* kSrc = "pdf";

// The calling thread's last message. A server thread reads its own call's message here, whatever
// calls on other threads record meanwhile.
thread_local std::optional<std::u16string> threadMessage;

std::atomic<void (*)()> failureRecordedHook{nullptr};

// The code of an open that the security handler refused, read from that open's own exception, not
// from a message that the password callback may have replaced since.
int securityCodeOf(const std::exception& e)
{
    const std::u16string text = Pdf::messageOf(e);
    if (text.find(u"ERR_AES_256") != std::u16string::npos)
        return Pdf::Aes256;
    if (text.find(u"ERR_UNSUPPORTED_SECURITY") != std::u16string::npos)
        return Pdf::UnsupportedSecurity;
    return Pdf::NoError;
}

std::u16string systemTextOrDefault(uint32_t code)
{
    const std::string text = systemMessage(code);
    return toWide(text.empty() ? "Error string not found" : text);
}

} // namespace

std::optional<std::u16string> Pdf::lastErrorMessage()
{
    return threadMessage;
}

void Pdf::setLastErrorMessage(std::optional<std::u16string> message)
{
    threadMessage = std::move(message);
}

std::optional<std::u16string> Pdf::errorMessage() const
{
    std::lock_guard lock(messageLock_);
    return message_;
}

void Pdf::setErrorMessage(std::optional<std::u16string> message)
{
    threadMessage = message;
    std::lock_guard lock(messageLock_);
    message_ = std::move(message);
}

// The banner that /Creator and /Producer carry.
const char16_t* const kProductBanner = u"Ravenquill SDK";

Pdf::Pdf() = default;

Pdf::~Pdf()
{
    pendingSignature_.reset();
    // The document's values borrow from the source bytes: it goes first.
    document_.reset();
}

std::u16string Pdf::messageOf(const std::exception& e)
{
    if (const auto* ex = dynamic_cast<const Ex*>(&e))
        return ex->getMessageW();
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return u"out of memory";
    return toWide(e.what());
}

bool Pdf::failWith(const std::exception& e)
{
    setErrorMessage(messageOf(e));
    if (const auto hook = failureRecordedHook.load())
        hook();
    return false;
}

void Pdf::setFailureRecordedHook(void (*hook)()) noexcept
{
    failureRecordedHook.store(hook);
}

bool Pdf::failLike(const Pdf& helper)
{
    setErrorMessage(helper.errorMessage());
    return false;
}

void Pdf::forgetDocument() noexcept
{
    // The document's values borrow from the source bytes: it goes first.
    document_.reset();
    sourceBytes_.reset();
    sourceSize_ = 0;
    fileName_.clear();
    sourcePath_.clear();
    sourceLastObject_ = 0;
    sourceXrefOffset_ = 0;
    invoice_ = {};
    pendingSignature_.reset();
    wasSignedBefore_ = false;
    deferSignedOutput_ = false;
    signedOutput_.reset();
    signatureOffset_ = 0;
    signedBase_.reset();
    signedBaseHeader_ = 0;
}

void Pdf::close()
{
    forgetDocument();
    // The callback came with the closed document and is not ours: it may not outlive that document,
    // and it must not let a later document's bytes in.
    passwordCallback_ = nullptr;
    lastErrorCode_ = NoError;
    setErrorMessage(std::nullopt);
}

bool Pdf::open(const std::string& path, PasswordCallback* callback)
{
    return open(toWide(path), callback);
}

bool Pdf::open(const std::u16string& path, PasswordCallback* callback)
{
    close();
    passwordCallback_ = callback;
    int size = 0;
    std::unique_ptr<char[]> bytes = readWholeFile(path, size);
    if (!bytes) {
        lastErrorCode_ = CannotRead;
        const std::string text = "Could not open [" + toNarrow(path) + "], Last error [" +
                                 toNarrow(systemTextOrDefault(getLastError())) + "]";
        dtrace("%s\n", text.c_str());
        // The caller hears why, and never an earlier call's message: a FIFO, a device or a folder is
        // refused before it is read; a file the caller may not read says so.
        setErrorMessage(getLastError() == winerr::OpenFailed ? notRegularFileMessage(path) : toWide(text));
        return false;
    }
    try {
        if (!loadFromMemory(std::move(bytes), size))
            return false;
        fileName_ = path;
        if (sourcePath_.empty())
            rememberSource(path);
        return true;
    } catch (const std::exception& e) {
        failWith(e);
        if (lastErrorCode_ == NoError)
            lastErrorCode_ = securityCodeOf(e);
        forgetDocument();
        return false;
    }
}

PdfMem* Pdf::loadFromMemory(std::unique_ptr<char[]> bytes, int length)
{
    forgetDocument();
    lastErrorCode_ = NoError;
    sourceBytes_ = std::move(bytes);
    sourceSize_ = length;
    auto document = std::make_unique<PdfMem>(sourceBytes_.get(), length, &lastErrorCode_, limits_,
                                                 PdfMem::Source::OutlivesDocument);
    // A document whose empty user password the handler accepted is loaded already, and its /P
    // governs what may be done (checkPermission). Only one whose empty password was refused waits
    // for the caller's password.
    if (document->security && document->passwordFailed) {
        if (!passwordCallback_ || !passwordCallback_->accept(*document->security)) {
            lastErrorCode_ = PasswordRefused;
            setErrorMessage(passwordCallback_ ? u"the password of the PDF file was refused"
                                              : u"the PDF file needs a password, and none was given");
            document.reset();
            sourceBytes_.reset();
            sourceSize_ = 0;
            return nullptr;
        }
        document->passwordFailed = false;
        document->loadAllObjects();
    }
    document_ = std::move(document);
    recordSourceOffsets();
    return document_.get();
}

void Pdf::recordSourceOffsets() noexcept
{
    sourceLastObject_ = document_ ? document_->objects.count() - 1 : 0;
    // In the terms the file's readers count offsets: from its header.
    sourceXrefOffset_ = document_ && !document_->xrefUnchainable()
        ? document_->startxrefOffset + document_->viewOffset() - document_->headerPosition()
        : 0;
}

void Pdf::rememberSource(const std::u16string& path)
{
    sourcePath_ = path;
    recordSourceOffsets();
}

void Pdf::checkPermission(int mask40, int mask128)
{
    setErrorMessage(std::nullopt);
    if (!document_)
        throw Ex(kSrc, __LINE__, "no PDF file loaded");
    PdfCrypt* handler = document_->security.get();
    if (!handler)
        return;
    const int p = handler->permissions();
    if ((handler->keyLength() == 5 && (mask40 & p) != 0) || (handler->keyLength() == 16 && (mask128 & p) != 0))
        return;
    if (!passwordCallback_)
        throw Ex(kSrc, __LINE__, "Cannot enter password");
    if (!passwordCallback_->ownerRights(*handler))
        throw Ex(kSrc, __LINE__, "Cannot perform operation, as you do not have sufficient permissions");
}

void Pdf::markObjectModified(int n)
{
    if (document_ && n > 0)
        if (PdfObject* o = document_->objects.get(n))
            o->modified = true;
}

int Pdf::getNumPages() const noexcept
{
    return document_ ? document_->pageList.count() : 0;
}

bool Pdf::saveAs(const std::string& path, PdfCrypt* security, int flags)
{
    return saveAs(toWide(path), security, flags);
}

bool Pdf::failFile(const std::u16string& path, const std::string& refusedLink)
{
    fileName_ = path;
    std::u16string message = systemTextOrDefault(getLastError());
    if (!refusedLink.empty())
        message += u" Not following a symbolic link owned by another user [" + toWide(refusedLink) + u"]";
    setErrorMessage(std::move(message));
    return false;
}

bool Pdf::writeUpdateBase(WriteBytes& sink, PdfWriter& writer)
{
    PdfMem& doc = *document_;
    // The update follows the bytes in memory (the last signed output, else the loaded bytes): the
    // file on disk may have changed since.
    const bool signedBase = signedBase_.size() > 0;
    const char* base = signedBase ? reinterpret_cast<const char*>(signedBase_.data()) : sourceBytes_.get();
    const int size = signedBase ? signedBase_.size() : sourceSize_;
    if (!base || size <= 0)
        throw Ex(kSrc, __LINE__, "unable to load file");
    doc.numbered = true;
    if (!sink.writeBytes(base, size))
        return false;
    // An update must start on a line of its own.
    if (base[size - 1] != '\n' && base[size - 1] != '\r' && !sink.write("\n"))
        return false;
    writer.prevXref = sourceXrefOffset_;
    writer.highestWritten = sourceLastObject_;
    if (signedBase)
        writer.baseHeaderOffset = signedBaseHeader_;
    for (int n = sourceLastObject_ + 1; n < doc.objects.count(); ++n)
        markObjectModified(n);
    return true;
}

bool Pdf::saveAs(const std::u16string& path, PdfCrypt* security, int flags)
{
    try {
        if (!document_)
            throw Ex(kSrc, __LINE__, "no PDF file loaded");
        PdfMem& doc = *document_;
        bool incremental = (flags & Incremental) != 0;
        const bool signing = pendingSignature_ && !pendingSignature_->signatureWritten() && doc.signature > 0;
        // A signed document changes only by incremental updates, which leave the signed bytes as
        // they are; so does one that was signed before its pending signature.
        if ((doc.isSigned() && !signing) || (signing && wasSignedBefore_))
            incremental = true;
        if (incremental && security && security != doc.security.get()) {
            // A new handler needs a full save: only a document whose one signature is the pending
            // one can have it.
            if (signing && !wasSignedBefore_) {
                incremental = false;
            } else {
                setErrorMessage(u"Unable to perform an incremental save on encrypted PDF.");
                return false;
            }
        }

        if (!(flags & KeepProducerInfo))
            setProducerInfo(path);
        if (signing)
            return saveSigned(path, security, incremental);

        // The document goes straight to a temporary file beside `path`, which replaces `path` only
        // when every byte of it is on disk.
        AtomicFile output;
        if (!output.open(path))
            return failFile(path, output.refusedLink());
        PdfWriter writer(doc);
        if (incremental && !writeUpdateBase(output, writer))
            return failFile(path);
        bool written = false;
        try {
            written = writer.save(output, security, incremental);
        } catch (const Ex&) {
            // A sink that failed first makes the writer throw: the file's error is the one to tell.
            if (output.failed())
                return failFile(path);
            throw;
        }
        if (!written)
            return false;
        if (output.failed() || !output.commit())
            return failFile(path);
        fileName_ = path;
        return true;
    } catch (const std::exception& e) {
        failWith(e);
        // The debugger hears this save's failure, whatever another thread has recorded since.
        outputDebugString(toNarrow(messageOf(e)));
        return false;
    }
}
