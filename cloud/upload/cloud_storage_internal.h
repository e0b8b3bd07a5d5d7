// What the object-store uploads share between their files: the store's verdict on a PUT or POST
// and the provider's request headers.
#pragma once

#include "cloud/http/http_driver.h"
#include "cloud/upload/cloud_storage.h"

// 0 for 200 or 201; else "OSS Put Fail." and OPRT_OSS_PUT_FAIL.
int cloud_put_result(HTTP_INF_RESP_S* resp);
// "Content-Type" and the provider's headers for cfg's object, signed for the given verb and
// sub-resource; always 0 (a NULL argument adds nothing).
int cloud_add_store_headers(HTTP_SESSION_S* s, const CLOUD_STORAGE_CFG_S* cfg, const char* method,
                            const char* subresource);
