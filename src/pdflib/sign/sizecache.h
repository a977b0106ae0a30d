// The process-wide cache of signature sizes that makes the /Contents estimate: one size per signer
// (thumbprint plus "-1" or "-0" for embedded revocation data) and per time-stamp server list, kept
// in the registry value "certSizeCache" of HKCU "Software\Ravenquill\" as "key;size;" pairs. Sizes
// only grow. The in-memory copy is guarded: signatures are made on several server threads at once.
#pragma once

#include <string>

class Certificate;

// Reads the registry text once (while the in-memory text is empty).
void loadCertSizeCache();
// The size cached under `key`; -1 when there is none.
int cachedSignatureSize(const std::u16string& key);
// Sets `key` to `size` when it has no size or a smaller one, and writes the registry text.
void saveCertSizeCache(const std::u16string& key, int size);
std::u16string signatureSizeKey(const Certificate& certificate, bool embedRevocation);
void recordSignatureSize(const Certificate& certificate, bool embedRevocation, int size);
void recordTimestampSize(const std::string& urlList, int size);
// After a signature outgrew its estimate: the registry values "certSizeTS" and "certSizeCache" go,
// so the next process measures again. The in-memory copy stays.
void deleteCertSizeRegistryValues();
// Empties the in-memory copy so that the next use reads the registry again (tests).
void clearCertSizeCacheMemory();
