/*
 * Tests ModelBundle, the reader of a model bundle directory: a manifest.json, an assets JSON file,
 * a tensor file and optional artifact files. SetUpTestSuite has a writer script build one bundle
 * per case, each from kBase plus the case's changes. kRefusals lists refusals in the order the
 * reader checks them, each with its exact ModelBundleError message, and kAccepted lists bundles
 * that must open. Other tests copy the "good" bundle into a TempDir and break it by hand, with
 * links, FIFOs, sparse oversized files or bytes that are not UTF-8. handles_under reads /proc/self
 * to show that no descriptor or mapping under a bundle outlives a refusal or a destroyed bundle.
 * Cases that could exhaust memory or lose the working directory run in a child process.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "../bundle_writer.hpp"
#include "../in_child.hpp"
#include "bundle/text_files.hpp"
#include "lintara/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::ModelBundle;
using lintara::ModelBundleError;
using lintara::testing::TempDir;

// The bundle every case starts from. With alignment 64 the tensors lie at
// [0, 24), [64, 88) and [128, 132) of a 132-byte tensor file.
constexpr const char* kBase = R"(
  "processor": "pos", "language": "en", "package": "ewt",
  "tovaro_version": "1.10.0", "resources_version": "1.14.0",
  "assets": {"config": {"hidden_dim": 4}},
  "tensors": [
    {"name": "z_weight", "dtype": "float32", "shape": [2, 3], "values": [0, 0.5, 1, 1.5, 2, 2.5]},
    {"name": "a_bias", "dtype": "int64", "shape": [3], "values": [-1, 0, 7]},
    {"name": "mask", "dtype": "bool", "shape": [4], "values": [true, false, true, true]}],
  "artifacts": [{"path": "pkg/model.bin", "text": "package bytes"}])";

// One bundle job and what opening it must give. name is also the bundle's directory name under the
// fixture directory, and verify is passed to ModelBundle to ask for checksum checks.
struct Case {
    const char* name;
    const char* extra;  // members added to the base job; later keys win
    bool verify;
    const char* message;  // "{root}" stands for the absolute bundle directory
};

// These macros only paste string literals together, so the result is one literal that fits a const
// char* field. EDIT replaces the value at a JSON path, and DELETE removes the member at that path.
#define EDIT(path, value) R"("edits": [{"path": )" path R"(, "value": )" value "}]"
#define DELETE(path) R"("edits": [{"path": )" path R"(, "delete": true}])"

// Every refusal of the bundle reader, in the order the reader checks.
const Case kRefusals[] = {
    {"format_missing", DELETE(R"(["format"])"), false, "missing JSON key 'format' at manifest"},
    {"format_type", EDIT(R"(["format"])", "1"), false, "expected JSON string"},
    {"format_case", EDIT(R"(["format"])", R"("Lintara-Model-Bundle")"), false,
     "unsupported model bundle format"},
    {"version", EDIT(R"(["format_version"])", "2"), false, "unsupported model bundle version"},
    {"version_double", EDIT(R"(["format_version"])", "1.0"), false, "expected JSON integer"},
    {"byte_order", EDIT(R"(["byte_order"])", R"("big")"), false,
     "only little-endian bundles are supported"},
    {"identity_missing", DELETE(R"(["tovaro_version"])"), false,
     "missing JSON key 'tovaro_version' at manifest"},
    {"identity_type", EDIT(R"(["package"])", "null"), false, "expected JSON string"},
    {"alignment_negative", EDIT(R"(["tensor_alignment"])", "-8"), false,
     "expected a non-negative integer at manifest.tensor_alignment"},
    {"alignment_double", EDIT(R"(["tensor_alignment"])", "64.0"), false,
     "expected JSON integer at manifest.tensor_alignment"},
    {"alignment_zero", EDIT(R"(["tensor_alignment"])", "0"), false,
     "tensor alignment must be a non-zero power of two"},
    {"alignment_three", EDIT(R"(["tensor_alignment"])", "3"), false,
     "tensor alignment must be a non-zero power of two"},
    {"assets_type", EDIT(R"(["assets"])", R"("assets.json")"), false,
     "expected JSON object at manifest.assets"},
    {"assets_path_missing", DELETE(R"(["assets", "path"])"), false,
     "missing JSON key 'path' at manifest.assets"},
    {"assets_path_empty", EDIT(R"(["assets", "path"])", R"("")"), false,
     "bundle path must be non-empty and relative at manifest.assets.path"},
    {"assets_path_absolute", EDIT(R"(["assets", "path"])", R"("/etc/hostname")"), false,
     "bundle path must be non-empty and relative at manifest.assets.path"},
    {"assets_path_parent", EDIT(R"(["assets", "path"])", R"("sub/../../assets.json")"), false,
     "bundle path may not traverse parents at manifest.assets.path"},
    {"assets_path_nul", EDIT(R"(["assets", "path"])", R"("pkg/..\u0000")"), false,
     "bundle path may not contain a NUL byte at manifest.assets.path"},
    {"assets_file_missing", EDIT(R"(["assets", "path"])", R"("absent.json")"), false,
     "cannot open JSON file: {root}/absent.json"},
    {"tensor_file_absolute", EDIT(R"(["tensor_file", "path"])", R"("/dev/zero")"), false,
     "bundle path must be non-empty and relative at manifest.tensor_file.path"},
    {"tensor_file_parent", EDIT(R"(["tensor_file", "path"])", R"("../tensors.bin")"), false,
     "bundle path may not traverse parents at manifest.tensor_file.path"},
    {"tensor_file_missing", EDIT(R"(["tensor_file", "path"])", R"("absent.bin")"), false,
     "cannot open tensor file: {root}/absent.bin: No such file or directory"},
    {"tensor_file_directory", EDIT(R"(["tensor_file", "path"])", R"("pkg")"), false,
     "bundle file must be a regular file at manifest.tensor_file.path"},
    {"tensor_file_size_missing", DELETE(R"(["tensor_file", "size"])"), false,
     "missing JSON key 'size' at manifest.tensor_file"},
    {"tensor_file_size_negative", EDIT(R"(["tensor_file", "size"])", "-1"), false,
     "expected a non-negative integer at manifest.tensor_file.size"},
    // The size is compared before any tensor entry is read.
    {"tensor_file_size", R"("truncate": {"tensors.bin": 100}, )" DELETE(R"(["tensors"])"), false,
     "tensor file size mismatch"},
    {"artifacts_null", EDIT(R"(["artifacts"])", "null"), false,
     "expected JSON array at manifest.artifacts"},
    {"artifact_path_parent", EDIT(R"(["artifacts", 0, "path"])", R"("pkg/../../x")"), false,
     "bundle path may not traverse parents at manifest.artifacts[0].path"},
    {"artifact_missing", EDIT(R"(["artifacts", 0, "path"])", R"("pkg/absent.bin")"), false,
     "cannot open artifact file: {root}/pkg/absent.bin: No such file or directory"},
    {"artifact_size", EDIT(R"(["artifacts", 0, "size"])", "1"), false,
     "artifact file size mismatch: 'pkg/model.bin'"},
    {"artifact_digest_missing", DELETE(R"(["artifacts", 0, "sha256"])"), false,
     "missing JSON key 'sha256' at manifest.artifacts[0]"},
    {"artifact_digest_type", EDIT(R"(["artifacts", 0, "sha256"])", "7"), false,
     "expected JSON string at manifest.artifacts[0].sha256"},
    {"tensors_missing", DELETE(R"(["tensors"])"), false, "missing JSON key 'tensors' at manifest"},
    {"tensors_type", EDIT(R"(["tensors"])", "{}"), false, "expected JSON array at manifest.tensors"},
    {"tensor_name_type", EDIT(R"(["tensors", 1, "name"])", "5"), false,
     "expected JSON string at manifest.tensors[1]"},
    {"tensor_digest_missing", DELETE(R"(["tensors", 1, "sha256"])"), false,
     "missing JSON key 'sha256' at manifest.tensors[1]"},
    {"tensor_offset_negative", EDIT(R"(["tensors", 1, "offset"])", "-64"), false,
     "expected a non-negative integer at manifest.tensors[1].offset"},
    {"tensor_nbytes_double", EDIT(R"(["tensors", 1, "nbytes"])", "24.0"), false,
     "expected JSON integer at manifest.tensors[1].nbytes"},
    {"tensor_shape_type", EDIT(R"(["tensors", 1, "shape"])", R"("3")"), false,
     "expected JSON array at manifest.tensors[1].shape"},
    {"tensor_dim_type", EDIT(R"(["tensors", 1, "shape"])", R"(["3"])"), false,
     "expected JSON integer at manifest.tensors[1].shape"},
    {"tensor_dim_negative", EDIT(R"(["tensors", 1, "shape"])", "[-3]"), false,
     "negative tensor dimension for 'a_bias'"},
    {"misaligned", R"("offsets": {"a_bias": 68})", false, "misaligned tensor: 'a_bias'"},
    // Alignment and range are checked before the dtype.
    {"misaligned_bad_dtype", R"("offsets": {"a_bias": 68}, )" EDIT(R"(["tensors", 1, "dtype"])", R"("float8")"),
     false, "misaligned tensor: 'a_bias'"},
    {"overlap", R"("alignment": 8, "offsets": {"a_bias": 16})", false, "invalid tensor range: 'a_bias'"},
    {"descending", R"("offsets": {"z_weight": 64, "a_bias": 0})", false,
     "invalid tensor range: 'a_bias'"},
    {"offset_past_end", EDIT(R"(["tensors", "mask", "offset"])", "1024"), false,
     "invalid tensor range: 'mask'"},
    {"nbytes_past_end", EDIT(R"(["tensors", "mask", "nbytes"])", "9223372036854775807"), false,
     "invalid tensor range: 'mask'"},
    {"dtype_unknown", EDIT(R"(["tensors", "mask", "dtype"])", R"("float8")"), false,
     "unsupported tensor dtype: float8"},
    {"dtype_case", EDIT(R"(["tensors", "mask", "dtype"])", R"("Bool")"), false,
     "unsupported tensor dtype: Bool"},
    {"size_overflow",
     R"("edits": [{"path": ["tensors", "mask", "shape"], "value": [1099511627776, 1099511627776, 0]},
                  {"path": ["tensors", "mask", "nbytes"], "value": 0}])",
     false, "tensor size overflow: 'mask'"},
    {"byte_size", EDIT(R"(["tensors", "z_weight", "shape"])", "[3, 3]"), false,
     "tensor byte size does not match dtype and shape: 'z_weight'"},
    {"duplicate_name", EDIT(R"(["tensors", "mask", "name"])", R"("z_weight")"), false,
     "duplicate tensor name: 'z_weight'"},
    {"assets_digest_missing", DELETE(R"(["assets", "sha256"])"), true,
     "missing JSON key 'sha256' at manifest.assets"},
    {"assets_digest_type", EDIT(R"(["assets", "sha256"])", "5"), true, "expected JSON string"},
    {"assets_digest", EDIT(R"(["assets", "sha256"])", R"("00")"), true, "assets checksum mismatch"},
    {"tensor_file_digest_missing", DELETE(R"(["tensor_file", "sha256"])"), true,
     "missing JSON key 'sha256' at manifest.tensor_file"},
    {"tensor_file_digest", EDIT(R"(["tensor_file", "sha256"])", R"("00")"), true,
     "tensor file checksum mismatch"},
    {"tensor_digest", EDIT(R"(["tensors", "a_bias", "sha256"])", R"("00")"), true,
     "tensor checksum mismatch: 'a_bias'"},
    {"artifact_digest", EDIT(R"(["artifacts", 0, "sha256"])", R"("00")"), true,
     "artifact checksum mismatch: 'pkg/model.bin'"},
    // With several wrong digests the first in the order assets, tensor file,
    // tensors, artifacts is reported.
    {"all_digests",
     R"("edits": [{"path": ["assets", "sha256"], "value": "00"},
                  {"path": ["tensor_file", "sha256"], "value": "00"},
                  {"path": ["tensors", "mask", "sha256"], "value": "00"},
                  {"path": ["artifacts", 0, "sha256"], "value": "00"}])",
     true, "assets checksum mismatch"},
    {"late_digests",
     R"("edits": [{"path": ["tensors", "mask", "sha256"], "value": "00"},
                  {"path": ["artifacts", 0, "sha256"], "value": "00"}])",
     true, "tensor checksum mismatch: 'mask'"},
};

// Bundles that must open.
const Case kAccepted[] = {
    {"good", "", true, ""},
    {"no_artifacts", DELETE(R"(["artifacts"])"), true, ""},
    {"empty_artifacts", R"("artifacts": [])", true, ""},
    // Without verification neither wrong nor missing digests matter.
    {"lenient",
     R"("edits": [{"path": ["assets", "sha256"], "delete": true},
                  {"path": ["tensor_file", "sha256"], "delete": true},
                  {"path": ["tensors", "mask", "sha256"], "value": "00"},
                  {"path": ["artifacts", 0, "sha256"], "value": "00"}])",
     false, ""},
    // A scalar, a zero-size tensor at the very end of the file, and paths
    // with "." and a subdirectory.
    {"edge_layout",
     R"("assets_path": "./assets.json", "tensor_path": "sub/tensors.bin", "artifacts": [],
        "tensors": [
          {"name": "scalar", "dtype": "float32", "shape": [], "values": 1.5},
          {"name": "empty", "dtype": "float32", "shape": [0, 1099511627776, 1099511627776]}])",
     true, ""},
    // An empty tensor file holding only zero-size tensors.
    {"empty_file",
     R"("alignment": 1, "tensors": [
          {"name": "e0", "dtype": "int8", "shape": [0]},
          {"name": "e1", "dtype": "complex128", "shape": [4, 0]}])",
     true, ""},
    // One tensor of every dtype, three elements each.
    {"every_dtype",
     R"("tensors": [
          {"name": "bool", "dtype": "bool", "shape": [3]},
          {"name": "int8", "dtype": "int8", "shape": [3]},
          {"name": "uint8", "dtype": "uint8", "shape": [3]},
          {"name": "int16", "dtype": "int16", "shape": [3]},
          {"name": "uint16", "dtype": "uint16", "shape": [3]},
          {"name": "float16", "dtype": "float16", "shape": [3]},
          {"name": "bfloat16", "dtype": "bfloat16", "shape": [3]},
          {"name": "int32", "dtype": "int32", "shape": [3]},
          {"name": "uint32", "dtype": "uint32", "shape": [3]},
          {"name": "float32", "dtype": "float32", "shape": [3]},
          {"name": "int64", "dtype": "int64", "shape": [3]},
          {"name": "uint64", "dtype": "uint64", "shape": [3]},
          {"name": "float64", "dtype": "float64", "shape": [3]},
          {"name": "complex64", "dtype": "complex64", "shape": [3]},
          {"name": "complex128", "dtype": "complex128", "shape": [3]}])",
     true, ""},
};

#undef EDIT
#undef DELETE

// Replaces only the first "{root}", which is enough because each expected message names at most
// one path.
std::string replace_root(std::string message, const fs::path& root) {
    const std::string token = "{root}";
    if (const auto at = message.find(token); at != std::string::npos) {
        message.replace(at, token.size(), root.string());
    }
    return message;
}

// Descriptors and maps of this process that name a file under `dir`.
int handles_under(const fs::path& dir) {
    // The trailing slash keeps a sibling path that merely begins with the same characters from
    // being counted.
    const std::string prefix = dir.string() + "/";
    int count = 0;
    // Each entry in /proc/self/fd is a link to the file that the descriptor has open. An entry
    // that cannot be read, for example one closed during the walk, is skipped.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(prefix)) ++count;
    }
    // A mapping stays in /proc/self/maps even after its descriptor is closed, so a tensor file
    // that was mapped and never unmapped is counted here.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(prefix) != std::string::npos) ++count;
    }
    return count;
}

// The permissions and file of the mapping that holds `address`.
std::string mapping_of(const void* address) {
    // Each maps line reads "begin-end perms offset device inode path", with the addresses in hex.
    // The range containing the address gives perms and file, for example "r--p <dir>/tensors.bin"
    // for a private read-only file mapping. The end is exclusive.
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, file;
        fields >> range >> perms >> offset >> device >> inode >> file;
        const auto dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (begin <= target && target < end) return perms + " " + file;
    }
    return "unmapped";
}

// Shares one set of generated bundles, written once per suite, among all tests below.
class BundleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Builds a JSON array with one object per case. Each object is the bundle destination,
        // then the kBase members, then the case's members, which win over base keys of the same
        // name.
        std::string jobs = "[";
        auto add = [&](const Case& c) {
            // jobs starts as "[", so a size above 1 means a job is already in, and a comma must
            // separate the next.
            if (jobs.size() > 1) jobs += ",\n";
            jobs += std::string("{\"bundle\": \"<dir>/") + c.name + "\", " + kBase;
            // An empty extra adds nothing, so no dangling comma follows the base members.
            if (*c.extra != '\0') jobs += std::string(", ") + c.extra;
            jobs += "}";
        };
        for (const Case& c : kRefusals) add(c);
        for (const Case& c : kAccepted) add(c);
        jobs += "]";
        dir_ = lintara::testing::job_fixture_set("bundle", "bundle_writer.py", jobs);
    }

    // The generated bundles lie under dir_ by case name, which matches the "<dir>/" prefix of each
    // job.
    static fs::path dir(const std::string& name) { return dir_ / name; }

    static fs::path dir_;
};

fs::path BundleTest::dir_;

// Every refusal must throw ModelBundleError with its exact text, with "{root}" replaced by that
// bundle's directory. The handle count runs after all refusals, so a single error path that leaks
// a descriptor or mapping fails the test.
TEST_F(BundleTest, RefusesEveryBrokenBundleWithItsMessageAndLeavesNothingOpen) {
    for (const Case& c : kRefusals) {
        SCOPED_TRACE(c.name);
        try {
            ModelBundle bundle(dir(c.name), c.verify);
            // Reached only when the constructor returned, which means a bundle that should have
            // been refused opened.
            ADD_FAILURE() << "opened";
        } catch (const ModelBundleError& error) {
            EXPECT_EQ(error.what(), replace_root(c.message, dir(c.name)));
        }
    }
    EXPECT_EQ(handles_under(dir_), 0);
}

// Accepted bundles open, and checksums_verified reports exactly the verify flag they were opened
// with. After every bundle is destroyed, no handle under the fixture directory may remain.
TEST_F(BundleTest, OpensValidBundles) {
    for (const Case& c : kAccepted) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW({
            ModelBundle bundle(dir(c.name), c.verify);
            EXPECT_EQ(bundle.checksums_verified(), c.verify);
        });
    }
    EXPECT_EQ(handles_under(dir_), 0);
}

// The good bundle must come back exactly as written. a_bias holds 3 int64, so 24 bytes at offset
// 64, and mask holds 4 bools at 128, which makes a file of 132 bytes. Tensor names keep manifest
// order, not sorted order.
TEST_F(BundleTest, ReadsIdentityAssetsAndDescriptors) {
    const ModelBundle bundle(dir("good"), true);
    EXPECT_EQ(bundle.path(), dir("good"));
    EXPECT_EQ(bundle.language(), "en");
    EXPECT_EQ(bundle.processor(), "pos");
    EXPECT_EQ(bundle.package(), "ewt");
    EXPECT_EQ(bundle.tovaro_version(), "1.10.0");
    EXPECT_EQ(bundle.resources_version(), "1.14.0");
    EXPECT_TRUE(bundle.checksums_verified());
    EXPECT_EQ(bundle.tensor_file_size(), 132u);
    EXPECT_EQ(bundle.assets_json(), lintara::testing::read_file(dir("good") / "assets.json"));
    EXPECT_EQ(bundle.tensor_names(), (std::vector<std::string>{"z_weight", "a_bias", "mask"}));

    ASSERT_EQ(bundle.tensors().size(), 3u);
    const lintara::TensorDescriptor& bias = bundle.tensor("a_bias");
    // tensor() returns a reference into the same vector that tensors() exposes, not a copy.
    EXPECT_EQ(&bias, &bundle.tensors()[1]);
    EXPECT_EQ(bias.name, "a_bias");
    EXPECT_EQ(bias.dtype, "int64");
    EXPECT_EQ(bias.shape, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(bias.offset, 64u);
    EXPECT_EQ(bias.nbytes, 24u);
    std::int64_t values[3];
    // The bytes are copied into an aligned array before they are hashed and compared with the
    // descriptor's digest.
    std::memcpy(values, bundle.tensor_data("a_bias"), sizeof values);
    EXPECT_EQ(bias.sha256, lintara::detail::sha256_hex(values, sizeof values));

    ASSERT_EQ(bundle.artifacts().size(), 1u);
    const lintara::detail::BundleArtifact& artifact = bundle.artifacts()[0];
    EXPECT_EQ(artifact.path, "pkg/model.bin");
    EXPECT_EQ(artifact.sha256, lintara::detail::sha256_hex("package bytes", 13));
    // Artifacts are mapped too: the 13 bytes of "package bytes" are readable through file->data().
    ASSERT_EQ(artifact.file->size(), 13u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(artifact.file->data()), 13), "package bytes");
}

// Tensor data is a pointer into a private read-only mapping of tensors.bin. mask minus weight is
// 128, the difference of their offsets 128 and 0. mask + 3, the last byte of the file, lies in the
// same mapping.
TEST_F(BundleTest, TensorDataPointsIntoTheReadOnlyMapping) {
    const ModelBundle bundle(dir("good"), false);
    const std::byte* weight = bundle.tensor_data("z_weight");
    const std::byte* mask = bundle.tensor_data("mask");
    EXPECT_EQ(mask - weight, 128);
    const std::string tensor_file = (dir("good") / "tensors.bin").string();
    EXPECT_EQ(mapping_of(weight), "r--p " + tensor_file);
    EXPECT_EQ(mapping_of(mask + 3), "r--p " + tensor_file);

    float floats[6];
    std::memcpy(floats, weight, sizeof floats);
    EXPECT_EQ(std::vector<float>(floats, floats + 6), (std::vector<float>{0, 0.5, 1, 1.5, 2, 2.5}));
    // Bool tensors are stored one byte per element: 0 for false, 1 for true.
    EXPECT_EQ(std::to_integer<int>(mask[1]), 0);
    EXPECT_EQ(std::to_integer<int>(mask[3]), 1);
}

// Names are matched exactly. "Mask" differs from "mask" only in case and is still refused, as is
// the empty name. tensor() and tensor_data() refuse with the same message.
TEST_F(BundleTest, UnknownTensorNamesAreRefused) {
    const ModelBundle bundle(dir("good"), false);
    for (const char* name : {"absent", "Mask", ""}) {
        const std::string message = std::string("tensor is not present in bundle: '") + name + "'";
        try {
            bundle.tensor(name);
            ADD_FAILURE() << name;
        } catch (const ModelBundleError& error) {
            EXPECT_EQ(error.what(), message);
        }
        try {
            bundle.tensor_data(name);
            ADD_FAILURE() << name;
        } catch (const ModelBundleError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

// A scalar has shape [] and therefore one element, 4 bytes of float32. The zero-size tensor sits
// at offset 64, equal to the file size of 64, and is still accepted.
TEST_F(BundleTest, EdgeLayouts) {
    const ModelBundle edge(dir("edge_layout"), true);
    EXPECT_EQ(edge.tensor_file_size(), 64u);
    EXPECT_EQ(edge.tensor("scalar").nbytes, 4u);
    EXPECT_TRUE(edge.tensor("scalar").shape.empty());
    float scalar = 0;
    std::memcpy(&scalar, edge.tensor_data("scalar"), sizeof scalar);
    EXPECT_EQ(scalar, 1.5f);
    EXPECT_EQ(edge.tensor("empty").offset, 64u);
    // The shape [0, 2^40, 2^40] multiplies out to 0 without an overflow error, while the refused
    // [2^40, 2^40, 0] overflows. The element count is therefore built left to right and checked at
    // each step: 0 times 2^40 stays 0, but 2^40 times 2^40 passes 2^63 before the 0 is reached.
    EXPECT_EQ(edge.tensor("empty").nbytes, 0u);

    const ModelBundle empty(dir("empty_file"), true);
    EXPECT_EQ(empty.tensor_file_size(), 0u);
    // In an empty tensor file, the zero-size tensors have no data pointer.
    EXPECT_EQ(empty.tensor_data("e0"), nullptr);
    EXPECT_EQ(empty.tensor_data("e1"), nullptr);
}

// Every dtype's nbytes must equal 3 times its element size. dtype_element_size throws
// ModelBundleError for an unknown name and for a known name written in another case.
TEST_F(BundleTest, EveryDtypeHasItsElementSize) {
    const ModelBundle bundle(dir("every_dtype"), true);
    for (const lintara::TensorDescriptor& tensor : bundle.tensors()) {
        SCOPED_TRACE(tensor.dtype);
        EXPECT_EQ(tensor.nbytes, 3 * lintara::detail::dtype_element_size(tensor.dtype));
    }
    EXPECT_EQ(bundle.tensors().size(), 15u);
    EXPECT_EQ(lintara::detail::dtype_element_size("complex128"), 16u);
    EXPECT_EQ(lintara::detail::dtype_element_size("bfloat16"), 2u);
    EXPECT_THROW(lintara::detail::dtype_element_size("float8"), ModelBundleError);
    EXPECT_THROW(lintara::detail::dtype_element_size("FLOAT32"), ModelBundleError);
}

// Digests are compared as text. Upper-casing the correct a_bias digest in the manifest makes
// verification fail. Without verification the same copy still opens.
TEST_F(BundleTest, DigestsCompareAsExactLowercaseText) {
    TempDir local;
    const fs::path copy = local / "upper";
    fs::copy(dir("good"), copy, fs::copy_options::recursive);
    std::string manifest = lintara::testing::read_file(copy / "manifest.json");
    // The digest is read from a verified open of the unchanged copy, so it is the correct one.
    const std::string digest = ModelBundle(copy, true).tensor("a_bias").sha256;
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the first place the digest text appears in the manifest is rewritten.
    manifest.replace(manifest.find(digest), digest.size(), upper);
    lintara::testing::write_file(copy / "manifest.json", manifest);
    try {
        ModelBundle bundle(copy, true);
        ADD_FAILURE() << "opened";
    } catch (const ModelBundleError& error) {
        EXPECT_STREQ(error.what(), "tensor checksum mismatch: 'a_bias'");
    }
    EXPECT_FALSE(ModelBundle(copy, false).checksums_verified());
}

// Failures before any bundle file is read. A missing path, a regular file, and a path below a file
// are reported as not a directory. Paths the system cannot resolve carry its error text. An empty
// path, a missing or looping manifest, and bad JSON syntax each have their own message.
TEST_F(BundleTest, DirectoryAndManifestFailures) {
    TempDir local;
    lintara::testing::write_file(local / "file", "not a directory");
    lintara::testing::write_file(local / "syntax" / "manifest.json", "{\"format\": }");
    fs::create_directory(local / "no_manifest");
    fs::create_directory(local / "manifest_loop");
    // manifest.json is a relative link to itself, so opening it loops.
    fs::create_symlink("manifest.json", local / "manifest_loop" / "manifest.json");
    fs::create_symlink("loop", local / "loop");
    // A single 300-character path component is more than the file system accepts as a name.
    const fs::path long_name = local / std::string(300, 'b');
    const struct {
        fs::path directory;
        std::string message;
    } cases[] = {
        {local / "absent", "model bundle is not a directory: " + (local / "absent").string()},
        {local / "file", "model bundle is not a directory: " + (local / "file").string()},
        {local / "file" / "bundle",
         "model bundle is not a directory: " + (local / "file" / "bundle").string()},
        // What the system refuses to resolve is its error, with the path.
        {local / "loop",
         "cannot open model bundle: " + (local / "loop").string() + ": Too many levels of symbolic links"},
        {local / "loop" / "bundle", "cannot open model bundle: " + (local / "loop" / "bundle").string() +
                                        ": Too many levels of symbolic links"},
        {long_name, "cannot open model bundle: " + long_name.string() + ": File name too long"},
        {"", "model bundle path is empty"},
        {local / "no_manifest",
         "cannot open JSON file: " + (local / "no_manifest" / "manifest.json").string()},
        {local / "manifest_loop", "cannot open JSON file: " +
                                      (local / "manifest_loop" / "manifest.json").string() +
                                      ": Too many levels of symbolic links"},
        {local / "syntax", "unexpected JSON token at JSON byte 11"},
    };
    // Every case is opened without verification, so only the directory and manifest checks can
    // fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        try {
            ModelBundle bundle(c.directory, false);
            ADD_FAILURE() << "opened";
        } catch (const ModelBundleError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Without a working directory (removed under the process), a relative
// directory has no absolute form; the bundle reader and the model index say
// so with the path. Run in a child, which may lose its directory.
TEST(BundleDirectories, RelativePathsWithoutAWorkingDirectoryAreRefused) {
    TempDir local;
    const fs::path gone = local / "gone";
    fs::create_directory(gone);
    const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
        // The child moves into the directory and then removes it, so it has no working directory.
        // Both relative names then fail with "No such file or directory".
        fs::current_path(gone);
        fs::remove(gone);
        std::string messages;
        try {
            ModelBundle bundle("bundle", false);
        } catch (const ModelBundleError& error) {
            messages.append(error.what()).append("\n");
        }
        try {
            lintara::resolve_model_bundle("models", "1.14.0", "en", "pos", "default");
        } catch (const ModelBundleError& error) {
            messages.append(error.what());
        }
        return messages;
    });
    // finished shows the child ran to its end, so its text holds both messages.
    EXPECT_TRUE(outcome.finished) << outcome.text;
    EXPECT_EQ(outcome.text,
              "cannot open model bundle: bundle: No such file or directory\n"
              "cannot open model directory: models: No such file or directory");
}

// Byte sequences that are not UTF-8 and the offset, within the sequence, of
// the byte that is reported: the first byte that begins no valid sequence, as
// Python's decoder reports it.
const struct {
    const char* name;
    std::string_view bytes;
    // Offset within bytes of the byte that must be reported. A truncated or malformed sequence is
    // reported at its lead byte, 0. In after_valid_sequences, the 10 bytes of valid sequences come
    // first, so the stray byte is at 10.
    std::size_t offset;
} kNotUtf8[] = {
    {"lone_continuation", "\x80", 0},
    {"truncated", "\xe4\xb8", 0},
    {"bad_second_byte", "\xe4\x41", 0},
    {"bad_third_byte", "\xe4\xb8\x41", 0},
    {"overlong_c0", "\xc0\x80", 0},
    {"overlong_c1", "\xc1\xbf", 0},
    {"overlong_three", "\xe0\x80\x80", 0},
    {"overlong_three_high", "\xe0\x9f\xbf", 0},
    {"overlong_four", "\xf0\x8f\xbf\xbf", 0},
    {"surrogate_first", "\xed\xa0\x80", 0},
    {"surrogate_last", "\xed\xbf\xbf", 0},
    {"above_u10ffff", "\xf4\x90\x80\x80", 0},
    {"lead_f5", "\xf5\x80\x80\x80", 0},
    {"lead_f8", "\xf8\x88\x80\x80\x80", 0},
    {"lead_ff", "\xff", 0},
    {"after_valid_sequences", "\xc3\xbc" "a" "\xe2\x82\xac" "\xf0\x9f\x98\x80" "\x80", 10},
};

// Well-formed sequences of every length, at the edges of each range.
constexpr std::string_view kUtf8[] = {
    "\xc3\xbc",          "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\xc2\x80",
    "\xdf\xbf",          "\xe0\xa0\x80",     "\xed\x9f\xbf",     "\xee\x80\x80",
    "\xef\xbf\xbf",      "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
};

// The JSON files of a model directory (the index, a manifest, an assets file)
// must be UTF-8: a sequence that is not, inside a string or after the last
// value, is refused with the file and the offset of its first byte, before the
// text is parsed; well-formed sequences pass.
TEST_F(BundleTest, RefusesJsonFilesThatAreNotUtf8) {
    // Each JSON file of a model directory (index, manifest, assets) gets each bad sequence in two
    // places: inside a new string member, and after the last byte. The reported offset is where
    // the sequence begins in the file plus the offset from kNotUtf8.
    TempDir local;
    int made = 0;
    // A model directory whose index names a copy of the good bundle, with
    // `bytes` put into `file` (relative to the index directory): inside a new
    // string member, or after the last byte. Returns the index directory, the
    // file and the offset at which the bytes begin.
    const auto make = [&](const char* file, std::string_view bytes, bool at_end) {
        // Each call builds a fresh tree under its own number, so no case sees another's files. The
        // layout is root/<n>/1.14.0/en, which resolve_model_bundle reads from root.
        const fs::path en = local / std::to_string(made++) / "1.14.0" / "en";
        fs::create_directories(en);
        fs::copy(dir("good"), en / "bundle", fs::copy_options::recursive);
        lintara::testing::write_file(
            en / "index.json",
            R"({"format": "lintara-model-index", "format_version": 1, "resources_version": "1.14.0",
                "language": "en", "bundles": [{"processor": "pos", "package": "ewt", "path": "bundle"}]})");
        std::string text = lintara::testing::read_file(en / file);
        // For bytes placed at the end, they begin at the old file size.
        std::size_t at = text.size();
        if (at_end) {
            text.append(bytes);
        } else {
            const std::string member = "\"note\": \"ab";
            // The member `"note": "ab` plus the bytes is inserted just after the first '{'. For a
            // file beginning with '{' at byte 0, the bytes start at 1 + 11 = 12, because the
            // member prefix is 11 bytes long.
            at = text.find('{') + 1;
            text.insert(at, member + std::string(bytes) + "\", ");
            at += member.size();
        }
        lintara::testing::write_file(en / file, text);
        // Returns the index directory, the changed file, and the byte offset where the inserted
        // bytes begin.
        return std::tuple{en, en / file, at};
    };
    const auto open = [](const fs::path& en) {
        try {
            // The bundle is found through the index and opened without verification, so only the
            // encoding check can refuse a changed file.
            const ModelBundle bundle(
                lintara::resolve_model_bundle(en.parent_path().parent_path(), "1.14.0", "en", "pos", "ewt"),
                false);
            return std::string("opened");
        } catch (const ModelBundleError& error) {
            return std::string(error.what());
        }
    };
    for (const char* file : {"index.json", "bundle/manifest.json", "bundle/assets.json"}) {
        SCOPED_TRACE(file);
        for (const auto& c : kNotUtf8) {
            SCOPED_TRACE(c.name);
            for (const bool at_end : {false, true}) {
                const auto [en, path, at] = make(file, c.bytes, at_end);
                // The message gives the absolute byte offset of the reported byte and the full
                // path of the file that holds it.
                EXPECT_EQ(open(en),
                          "JSON file is not valid UTF-8 at byte " + std::to_string(at + c.offset) +
                              ": " + path.string());
            }
        }
        // Valid sequences placed inside a string must not stop the bundle from opening.
        for (const std::string_view bytes : kUtf8) {
            SCOPED_TRACE(::testing::PrintToString(bytes));
            EXPECT_EQ(open(std::get<0>(make(file, bytes, false))), "opened");
        }
    }
}

// While it lives, opens every FIFO under a directory for writing as soon as
// a reader waits on it, so that a reader that blocks in open() fails its test
// instead of hanging it.
class FifoUnblocker {
public:
    // dir_ is declared before thread_, so it is set before the thread starts. std::jthread's
    // destructor requests stop and joins, so the walk ends when the unblocker leaves scope.
    explicit FifoUnblocker(fs::path dir)
        : dir_(std::move(dir)), thread_([this](std::stop_token stop) { run(stop); }) {}

private:
    // Every 20 ms, walks the whole tree and opens each FIFO it finds for writing.
    void run(const std::stop_token& stop) const {
        while (!stop.stop_requested()) {
            // The test changes the tree while it is walked: a walk that fails
            // is tried again at the next round.
            std::error_code error;
            // An error during the walk ends this round. The next round starts again from the top.
            for (fs::recursive_directory_iterator it(dir_, error), end; !error && it != end;
                 it.increment(error)) {
                if (!it->is_fifo(error)) continue;
                // Succeeds only while a reader has the FIFO open.
                const int fd = ::open(it->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    fs::path dir_;
    std::jthread thread_;
};

// Bundle files are outside input: each slot of the manifest replaced by a
// FIFO, a device, a directory or a link out of the bundle is refused at once.
TEST_F(BundleTest, RefusesFilesThatAreNotRegularOrLieOutsideTheBundle) {
    // The outside directory holds real copies of the good files, so a link that leaves the bundle
    // points to a readable, valid file. Only its location can be the cause of the refusal.
    TempDir local;
    lintara::testing::write_file(local / "outside" / "tensors.bin",
                                 lintara::testing::read_file(dir("good") / "tensors.bin"));
    lintara::testing::write_file(local / "outside" / "manifest.json",
                                 lintara::testing::read_file(dir("good") / "manifest.json"));
    lintara::testing::write_file(local / "outside" / "pkg" / "model.bin",
                                 lintara::testing::read_file(dir("good") / "pkg" / "model.bin"));
    const struct {
        const char* name;
        const char* file;    // the file of the good bundle replaced
        const char* target;  // link target ("{root}" is the outside directory); "fifo" makes a FIFO
        const char* message;
    } cases[] = {
        {"manifest_fifo", "manifest.json", "fifo",
         "bundle file must be a regular file at manifest.json"},
        {"manifest_outside", "manifest.json", "{root}/manifest.json",
         "bundle file must lie inside the bundle directory at manifest.json"},
        {"assets_fifo", "assets.json", "fifo",
         "bundle file must be a regular file at manifest.assets.path"},
        {"assets_zero", "assets.json", "/dev/zero",
         "bundle file must lie inside the bundle directory at manifest.assets.path"},
        {"tensor_file_fifo", "tensors.bin", "fifo",
         "bundle file must be a regular file at manifest.tensor_file.path"},
        {"tensor_file_null", "tensors.bin", "/dev/null",
         "bundle file must lie inside the bundle directory at manifest.tensor_file.path"},
        {"tensor_file_outside", "tensors.bin", "{root}/tensors.bin",
         "bundle file must lie inside the bundle directory at manifest.tensor_file.path"},
        // A relative link that climbs out through a directory link.
        {"tensor_file_via_directory", "tensors.bin", "up/tensors.bin",
         "bundle file must lie inside the bundle directory at manifest.tensor_file.path"},
        {"artifact_fifo", "pkg/model.bin", "fifo",
         "bundle file must be a regular file at manifest.artifacts[0].path"},
        {"artifact_directory_outside", "pkg", "{root}/pkg",
         "bundle file must lie inside the bundle directory at manifest.artifacts[0].path"},
    };
    {
        // The unblocker walks the directory with descriptors of its own: it
        // is gone before the handles are counted.
        const FifoUnblocker unblocker(local.path());
        // Each case copies the good bundle, replaces one file or directory with a FIFO or a link,
        // and expects the message that names that manifest slot.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path bundle = local / c.name;
            fs::copy(dir("good"), bundle, fs::copy_options::recursive);
            // The "up" link lets tensor_file_via_directory climb out through a directory link
            // inside the bundle, using the relative target "up/tensors.bin".
            fs::create_directory_symlink(local / "outside", bundle / "up");
            // remove_all lets a directory such as pkg be replaced as well as a file.
            fs::remove_all(bundle / c.file);
            if (std::string_view(c.target) == "fifo") {
                ASSERT_EQ(::mkfifo((bundle / c.file).c_str(), 0600), 0);
            } else {
                // A target containing "{root}" is rewritten to the outside directory. Device paths
                // are linked as written.
                fs::create_symlink(replace_root(c.target, local / "outside"), bundle / c.file);
            }
            try {
                ModelBundle opened(bundle, false);
                ADD_FAILURE() << "opened";
            } catch (const ModelBundleError& error) {
                EXPECT_EQ(error.what(), std::string(c.message));
            }
        }
    }
    // Counted after the unblocker has joined, so only handles the reader may have leaked are
    // counted.
    EXPECT_EQ(handles_under(local.path()), 0);
}

// The manifest and the assets are read whole, but never beyond a bound: a
// larger file (sparse here, so it takes no room on disk) is refused before it
// is read. Each opening runs in a child process, so that one that reads the
// file fails instead of exhausting memory.
TEST_F(BundleTest, RefusesTextFilesLargerThanTheBound) {
    // Each text file is extended to one byte over kMaxJsonFileBytes with truncate, which makes it
    // sparse. The refusal must name the manifest slot.
    TempDir local;
    const struct {
        const char* name;
        const char* file;
        const char* message;
    } cases[] = {
        {"manifest", "manifest.json", "bundle file is too large at manifest.json"},
        {"assets", "assets.json", "bundle file is too large at manifest.assets.path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = local / c.name;
        fs::copy(dir("good"), bundle, fs::copy_options::recursive);
        ASSERT_EQ(::truncate((bundle / c.file).c_str(),
                             static_cast<::off_t>(lintara::detail::kMaxJsonFileBytes + 1)),
                  0);
        const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
            try {
                ModelBundle opened(bundle, false);
                return std::string("opened");
            } catch (const ModelBundleError& error) {
                return std::string(error.what());
            }
        });
        // finished shows the child returned a message rather than dying while reading the file.
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_EQ(outcome.text, c.message);
    }
}

// A tensor or artifact file that does not fit in the address space (sparse
// here, larger than the child's limit) cannot be mapped: that is running out
// of memory, a std::bad_alloc naming the file (and what kind of file it is),
// not a broken bundle.
TEST_F(BundleTest, AFileTooLargeToMapIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit does not suit the sanitizer";
#endif
    TempDir local;
    // The oversized file is either the tensor file or the artifact. The kind appears in the
    // expected message.
    for (const auto& [file, kind] : {std::pair{"tensors.bin", "tensor file"},
                                     std::pair{"pkg/model.bin", "artifact file"}}) {
        SCOPED_TRACE(file);
        // Each case gets its own bundle, named by the file's stem: "tensors" or "model".
        const fs::path bundle = local.path() / fs::path(file).stem();
        fs::copy(dir("good"), bundle, fs::copy_options::recursive);
        // Extends the file to 64 GiB (64 shifted left by 30) without using disk space.
        ASSERT_EQ(::truncate((bundle / file).c_str(), ::off_t{64} << 30), 0);
        const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
            try {
                ModelBundle opened(bundle, false);
                return std::string("opened");
            } catch (const std::bad_alloc& error) {
                return std::string("out of memory: ") + error.what();
            } catch (const ModelBundleError& error) {
                return std::string("bundle error: ") + error.what();
            }
        });
        EXPECT_TRUE(outcome.finished) << outcome.text;
        // The failure must surface as std::bad_alloc, not as a ModelBundleError. Its text names
        // the kind and the absolute path, followed by the system's out-of-memory message.
        EXPECT_EQ(outcome.text, std::string("out of memory: cannot map ") + kind + ": " +
                                    (fs::absolute(bundle) / file).string() +
                                    ": Cannot allocate memory");
    }
}

// Links that stay inside the bundle, and a bundle directory reached through a
// link, keep working.
TEST_F(BundleTest, FollowsLinksThatStayInsideTheBundle) {
    // Inside the bundle, tensors.bin is a relative link into store, and pkg is an absolute
    // directory link into store. assets.json is a link whose "./store/../store/" climbs out of
    // store and back in. Outside, alias is a link to the whole bundle.
    TempDir local;
    const fs::path bundle = local / "real";
    fs::copy(dir("good"), bundle, fs::copy_options::recursive);
    fs::create_directory(bundle / "store");
    fs::rename(bundle / "tensors.bin", bundle / "store" / "tensors.bin");
    fs::create_symlink("store/tensors.bin", bundle / "tensors.bin");
    fs::rename(bundle / "pkg", bundle / "store" / "pkg");
    fs::create_directory_symlink(bundle / "store" / "pkg", bundle / "pkg");
    fs::rename(bundle / "assets.json", bundle / "store" / "assets.json");
    fs::create_symlink("./store/../store/assets.json", bundle / "assets.json");
    fs::create_directory_symlink(bundle, local / "alias");

    for (const fs::path& path : {bundle, local / "alias"}) {
        SCOPED_TRACE(path);
        const ModelBundle opened(path, true);
        // path() returns the path as given, even through the alias link. The mapping, however,
        // shows the real file under store.
        EXPECT_EQ(opened.path(), path);
        EXPECT_EQ(opened.tensor_file_size(), 132u);
        EXPECT_EQ(mapping_of(opened.tensor_data("mask")),
                  "r--p " + (bundle / "store" / "tensors.bin").string());
    }
}

// A relative directory is made absolute against the working directory at construction. Restoring
// the working directory afterwards must not change path().
TEST_F(BundleTest, PathIsAbsoluteForARelativeDirectory) {
    const fs::path saved = fs::current_path();
    fs::current_path(dir_);
    const ModelBundle bundle("good", false);
    // The working directory is restored before any check, so the tests that follow run where they
    // started.
    fs::current_path(saved);
    EXPECT_EQ(bundle.path(), dir("good"));
    EXPECT_TRUE(bundle.path().is_absolute());
}

TEST_F(BundleTest, MovesTransferTheMappingAndAssignmentReleasesTheOldOne) {
    ModelBundle first(dir("good"), false);
    const std::byte* data = first.tensor_data("mask");
    // A move carries the same mapping: the data pointer does not change.
    ModelBundle moved(std::move(first));
    EXPECT_EQ(moved.tensor_data("mask"), data);

    ModelBundle other(dir("every_dtype"), false);
    const fs::path other_file = dir("every_dtype") / "tensors.bin";
    EXPECT_EQ(mapping_of(other.tensor_data("int8")), "r--p " + other_file.string());
    // Move assignment takes over the mask mapping and releases the every_dtype mapping that other
    // held before, which is why no handle under that directory remains.
    other = std::move(moved);
    EXPECT_EQ(other.tensor_data("mask"), data);
    EXPECT_EQ(handles_under(dir("every_dtype")), 0);
}

}  // namespace
