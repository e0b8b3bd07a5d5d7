// Answers the board control socket's questions about the application ("state").
#pragma once
#include <string>

std::string AppQuery(const std::string& what);
