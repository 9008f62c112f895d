namespace agent { extern const char* const kOS; const char* const kOS = "linux"; }
