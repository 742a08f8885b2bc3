#pragma once
// Every header of the PostgreSQL backend (beyond the bare connection) includes this first. Only the
// backend itself, the Storage facade (the sources directly in src/storage/) and the engine's tests
// are built with the definition, so code anywhere else that reaches past the seam fails to compile.
#ifndef TARVOK_STORAGE_BACKEND_ACCESS
#error "storage/postgres/ is the PostgreSQL backend; reach storage through storage/storage.hpp"
#endif
