// Random strings, digits and bytes from the kernel's CSPRNG, and hexadecimal text helpers.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills buf with len bytes of the kernel's CSPRNG; 0 on success, -1 when it cannot.
int misc_random_fill(void* buf, size_t len);
uint32_t misc_random_u32();
void misc_random_string(char* buf, int n);    // n-1 of 0-9A-Za-z and a terminating zero
void misc_random_digits(char* buf, int n);    // n-1 decimal digits and a terminating zero
void misc_random_bytes(uint8_t* buf, int n);  // n bytes in 0..254

char misc_hex_digit(int v);
int misc_bytes_to_hex(char* out, size_t size, const uint8_t* bytes, size_t n, const char* sep);
int misc_hex_value(char c);
int misc_strncasecmp(const char* a, const char* b, size_t n);
