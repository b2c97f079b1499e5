#pragma once
// The headers nearly every test includes, compiled once for each test executable: parsing them
// again took about half of each test file's build. A test file still includes what it uses; this
// only spares the compiler the work.
#ifdef __cplusplus
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The executables that link Qt's Widgets and Test libraries, which define these.
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#endif
#ifdef QT_TESTLIB_LIB
#include <QTest>
#endif
#endif
