// The AirKiss broadcast decoder's result the cloud connection reads.
#pragma once

extern "C" {

// The random byte received with the credentials, or -1 before decoding has finished.
int ak_bc_get_random(void);

}  // extern "C"
