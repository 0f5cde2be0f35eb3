#pragma once
// Private-profile (INI) files: read and write one value at a time, keeping every other
// byte of the file as it was.
