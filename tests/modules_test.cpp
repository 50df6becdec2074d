// Tests of the native modules' parts that scripts cannot reach directly: the
// wrapper run-time (on types of its own, in an embedded interpreter), MTRand
// against the standard library's Mersenne Twister, and the random-device seam.
// The modules as scripts see them are tested end to end (tests/e2e).
#include "Modules/Dravik.h"
#include "Modules/modules.h"
#include "Modules/swig_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- The embedded interpreter ---------------------------------------------

class interpreter_environment : public testing::Environment {
public:
    // The module has to join the table of built-in modules before the interpreter starts, since
    // that table is read at start-up; afterwards "import _Dravik" finds it without a library file.
    // The 0 leaves the process's signal handlers as they are.
    void SetUp() override
    {
        PyImport_AppendInittab("_Dravik", PyInit__Dravik);
        Py_InitializeEx(0);
    }
};
// This runs during static initialization, before main starts the tests. googletest takes ownership
// of the environment, so it must not be deleted here.
testing::Environment *const interpreter = testing::AddGlobalTestEnvironment(new interpreter_environment);

// Runs Python statements in a fresh namespace; returns the namespace.
py_ref run_python(const char *code)
{
    py_ref globals = py_ref::steal(PyDict_New());
    // The built-ins are a borrowed reference, which needs no release here because the dict takes
    // its own.
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    // One dict serves as both globals and locals, as in a real module. Names defined at top level
    // can then be seen inside functions and comprehensions, such as _Dravik in "[_Dravik.Integer()
    // for _ in range(200)]".
    py_ref result = py_ref::steal(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
    if (!result) {
        // Printing also clears the exception, so it cannot leak into the API calls that follow.
        // The failure is not fatal: the namespace is still returned, and a caller looking up a
        // missing name gets null.
        PyErr_Print();
        ADD_FAILURE() << "Python code raised:\n" << code;
    }
    return globals;
}

// The pending exception's "Type: text", cleared; "" when none is pending.
std::string take_error()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *traceback;
    // The fetch clears the error indicator and hands over three references, which the py_refs
    // below release. The value may be plain text instead of an exception instance; str() gives the
    // same message for both.
    PyErr_Fetch(&type, &value, &traceback);
    py_ref t = py_ref::steal(type), v = py_ref::steal(value), tb = py_ref::steal(traceback);
    py_ref text = py_ref::steal(PyObject_Str(v.get()));
    // For a built-in exception tp_name is the bare name, so the result reads like "TypeError: Type
    // error. Expected _p_Widget".
    std::string out = reinterpret_cast<PyTypeObject *>(t.get())->tp_name;
    return out + ": " + (text ? PyUnicode_AsUTF8(text.get()) : "?");
}

// ---- The wrapper run-time ---------------------------------------------------

void *add_sixteen(void *p) { return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) + 16); }

// Two pointer types in one module's run-time: a widget accepts itself, a
// gadget (through a converter) and a plain base; the base accepts itself.
struct wrapper_runtime : testing::Test {
    // googletest builds a new fixture for each test, so registrations and reordering done in one
    // test never reach the next.
    swig_runtime rt;
    // Entry 0 is the head that describes the type itself. The entries after it are the types it
    // accepts, each with an optional converter, and the entry with a null name ends the array. A
    // type accepts itself only through an entry of its own.
    swig_type_info widget[5] = {
        {"_p_Widget", nullptr, "Widget *", nullptr, nullptr, nullptr, nullptr},
        {"_p_Widget", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"_p_Gadget", add_sixteen, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"_p_Base", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    swig_type_info base[3] = {
        {"_p_Base", nullptr, "Base *", nullptr, nullptr, nullptr, nullptr},
        {"_p_Base", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    swig_type_info *widget_t = nullptr;
    swig_type_info *base_t = nullptr;

    void SetUp() override
    {
        // The order matters to the tests: widget goes in last and so becomes the front of the
        // registry. The records are linked in place, so the arrays must live as long as the
        // run-time uses them.
        base_t = SWIG_TypeRegister(rt, base);
        widget_t = SWIG_TypeRegister(rt, widget);
    }

    // The names of ty's accepted records, front first.
    static std::vector<std::string> accepted(const swig_type_info *ty)
    {
        std::vector<std::string> names;
        // The limit of 10 stops the walk if a faulty relink has made the chain circular; the
        // longest chain expected here has three records.
        for (const swig_type_info *s = ty->next; s && names.size() < 10; s = s->next)
            names.push_back(s->name);
        return names;
    }

    // Converts a str; "error" on failure, else the pointer in hex.
    std::string convert(PyObject *obj, swig_type_info *ty)
    {
        // The marker shows whether the call wrote a result: a success that left p alone would come
        // out as "dead", which no case expects.
        void *p = reinterpret_cast<void *>(0xdead);
        // The flag asks for a Python exception on failure. take_error clears it as well as reading
        // it, so the next conversion starts without a pending error.
        if (SWIG_ConvertPtr(rt, obj, &p, ty, SWIG_POINTER_EXCEPTION) < 0)
            return take_error();
        char out[32];
        std::snprintf(out, sizeof out, "%zx", reinterpret_cast<size_t>(p));
        return out;
    }
    std::string convert_text(const std::string &text, swig_type_info *ty)
    {
        // The explicit length keeps zero bytes in the text. With surrogateescape each undecodable
        // byte becomes a lone surrogate, so "\xed\xb2\x80" turns into a str that exists but cannot
        // be encoded back to UTF-8.
        py_ref s = py_ref::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "surrogateescape"));
        return convert(s.get(), ty);
    }
};

TEST_F(wrapper_runtime, registry_holds_heads_newest_first)
{
    EXPECT_EQ(rt.swig_type_list, widget_t);
    // Heads are chained through prev, from newer to older, while a head's next leads into its list
    // of accepted records.
    EXPECT_EQ(widget_t->prev, base_t);
    EXPECT_EQ(base_t->prev, nullptr);
    EXPECT_EQ(accepted(widget_t), (std::vector<std::string>{"_p_Widget", "_p_Gadget", "_p_Base"}));
}

struct convert_case {
    const char *text;
    const char *expected;  // pointer in hex, or the error
};

TEST_F(wrapper_runtime, converts_pointer_texts)
{
    const char *const wrong = "TypeError: Type error. Expected _p_Widget";
    // A pointer text is an underscore, 16 hex digits with the low byte first, and the type name.
    // "_78563412..." holds the bytes 78 56 34 12 and so reads as 0x12345678. The gadget text holds
    // 1, and its converter adds 16, giving 0x11. The digit count and byte order assume eight-byte
    // little-endian pointers.
    const convert_case cases[] = {
        {"NULL", "0"},
        {"_7856341200000000_p_Widget", "12345678"},
        {"_efcdab8967452301_p_Widget", "123456789abcdef"},
        {"_0000000000000000_p_Widget", "0"},
        {"_0100000000000000_p_Gadget", "11"},         // through the gadget's converter
        {"_0100000000000000_p_Base", "1"},
        {"_zz00000000000000_p_Widget", "0"},          // a non-digit counts as 0
        {"_AB00000000000000_p_Widget", "0"},          // upper case is not a digit
        {"_0g00000000000000_p_Widget", "0"},
        {"", wrong},
        {"_12", wrong},
        {"_000000000000000", wrong},                  // 15 digits
        {"_0000000000000000", wrong},                 // no type name
        {"_0000000000000000_p_widget", wrong},        // names compare exactly
        {"_0000000000000000_p_Widget ", wrong},
        {"NULL ", wrong},
        {"null", wrong},
        {"0000000000000000_p_Widget", wrong},
        {"_0000000000000000_p_Other", wrong},
        {"\xed\xb2\x80", wrong},                       // a lone surrogate cannot be read as UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(convert_text(c.text, widget_t), c.expected);
    }
    // A zero byte inside the type name is part of the text, not its end.
    EXPECT_EQ(convert_text(std::string("_0000000000000000_p_Widget\0x", 28), widget_t), wrong);
}

TEST_F(wrapper_runtime, converts_objects_of_other_kinds)
{
    // An object is accepted through its "this" attribute, but only one level deep and only when
    // that attribute is a str: a Holder inside a Holder fails, and so does a Holder of None
    // although None itself converts to 0.
    py_ref ns = run_python(R"(
class Holder:
    def __init__(self, this): self.this = this
class Raising:
    @property
    def this(self): raise RuntimeError("lookup failed")
cases = [
    (None, "0"),
    (Holder("_7856341200000000_p_Widget"), "12345678"),
    (Holder(b"_7856341200000000_p_Widget"), "error"),
    (Holder(None), "error"),
    (Holder(Holder("_7856341200000000_p_Widget")), "error"),
    (Raising(), "error"),
    (b"_7856341200000000_p_Widget", "error"),
    (bytearray(b"NULL"), "error"),
    (5, "error"),
    (2.5, "error"),
    ([], "error"),
]
)");
    // The list and its items are borrowed from the namespace, so ns has to stay alive throughout
    // the loop.
    PyObject *cases = PyDict_GetItemString(ns.get(), "cases");
    ASSERT_NE(cases, nullptr);
    for (Py_ssize_t i = 0; i < PyList_Size(cases); ++i) {
        PyObject *item = PyList_GetItem(cases, i);
        std::string expected = PyUnicode_AsUTF8(PyTuple_GetItem(item, 1));
        if (expected == "error")
            expected = "TypeError: Type error. Expected _p_Widget";  // replaces the RuntimeError too
        SCOPED_TRACE(i);
        EXPECT_EQ(convert(PyTuple_GetItem(item, 0), widget_t), expected);
    }
}

TEST_F(wrapper_runtime, failure_without_the_exception_flag_leaves_no_error)
{
    py_ref text = py_ref::steal(PyUnicode_FromString("_12"));
    void *p = reinterpret_cast<void *>(0xdead);
    // With flags 0 the caller learns of the failure from the return value alone, and the output
    // pointer keeps its old value.
    EXPECT_EQ(SWIG_ConvertPtr(rt, text.get(), &p, widget_t, 0), -1);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(p, reinterpret_cast<void *>(0xdead));
}

TEST_F(wrapper_runtime, type_check_moves_the_hit_to_the_front)
{
    // The result is the array's own record, not a copy. The list goes from Widget, Gadget, Base to
    // Base, Widget, Gadget, and then to Gadget, Base, Widget. A hit already at the front and a
    // miss both leave the order alone.
    EXPECT_EQ(SWIG_TypeCheck("_p_Base", widget_t), &widget[3]);
    EXPECT_EQ(accepted(widget_t), (std::vector<std::string>{"_p_Base", "_p_Widget", "_p_Gadget"}));
    EXPECT_EQ(SWIG_TypeCheck("_p_Gadget", widget_t), &widget[2]);
    EXPECT_EQ(accepted(widget_t), (std::vector<std::string>{"_p_Gadget", "_p_Base", "_p_Widget"}));
    EXPECT_EQ(SWIG_TypeCheck("_p_Gadget", widget_t), &widget[2]);
    EXPECT_EQ(SWIG_TypeCheck("_p_Other", widget_t), nullptr);
    EXPECT_EQ(accepted(widget_t), (std::vector<std::string>{"_p_Gadget", "_p_Base", "_p_Widget"}));
    // The back links follow the moves.
    for (const swig_type_info *s = widget_t->next; s; s = s->next)
        EXPECT_EQ(s->prev->next, s);
}

TEST_F(wrapper_runtime, registering_a_known_name_merges_into_its_head)
{
    // Any Python object will do as client data here, because the test only compares its address
    // and never makes an instance.
    py_ref cls = py_ref::steal(PyUnicode_FromString("stands in for a class"));
    SWIG_TypeClientData(rt, base_t, cls.get());
    swig_type_info again[3] = {
        {"_p_Base", nullptr, "Base *", nullptr, nullptr, nullptr, nullptr},
        {"_p_Derived", add_sixteen, nullptr, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The name of the first entry decides: _p_Base is already known, so the old head is returned
    // and the array's head only receives the class attached earlier. The new record _p_Derived
    // goes in directly behind the old head, ahead of _p_Base.
    EXPECT_EQ(SWIG_TypeRegister(rt, again), base_t);
    EXPECT_EQ(again[0].clientdata, cls.get());
    EXPECT_EQ(accepted(base_t), (std::vector<std::string>{"_p_Derived", "_p_Base"}));
    EXPECT_EQ(rt.swig_type_list, widget_t);  // no new head
    // The merged record brings its converter along: 0 plus 16 is hex 10.
    EXPECT_EQ(convert_text("_0000000000000000_p_Derived", base_t), "10");
    // Registering a registered array again changes nothing.
    EXPECT_EQ(SWIG_TypeRegister(rt, widget), widget_t);
    EXPECT_EQ(accepted(widget_t), (std::vector<std::string>{"_p_Widget", "_p_Gadget", "_p_Base"}));
}

TEST_F(wrapper_runtime, pointer_objects_are_texts_until_a_class_is_attached)
{
    void *p = reinterpret_cast<void *>(0x12345678);
    // Null becomes None even though the widget type is given and ownership is asked for.
    py_ref none = py_ref::steal(SWIG_NewPointerObj(rt, nullptr, widget_t, 1));
    EXPECT_EQ(none.get(), Py_None);

    // While no class is attached the result is a plain str, which has no place for the ownership
    // flag. It must convert back to the same pointer.
    py_ref text = py_ref::steal(SWIG_NewPointerObj(rt, p, widget_t, 1));
    ASSERT_TRUE(PyUnicode_Check(text.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "_7856341200000000_p_Widget");
    EXPECT_EQ(convert(text.get(), widget_t), "12345678");

    py_ref ns = run_python(R"(
class Widget:
    def __init__(self, this): self.this = this
class Other(Widget): pass
)");
    PyObject *widget_class = PyDict_GetItemString(ns.get(), "Widget");
    PyObject *other_class = PyDict_GetItemString(ns.get(), "Other");
    SWIG_TypeClientData(rt, widget_t, widget_class);
    SWIG_TypeClientData(rt, widget_t, other_class);  // the first class stays
    EXPECT_EQ(widget_t->clientdata, widget_class);
    // The base record accepts without a converter, so the base head gets the class too.
    EXPECT_EQ(base_t->clientdata, widget_class);

    // Ownership shows only as an attribute: owned objects get thisown set to 1, the others get no
    // such attribute at all.
    struct { int own; const char *thisown; } cases[] = {{1, "1"}, {0, "absent"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.own);
        py_ref obj = py_ref::steal(SWIG_NewPointerObj(rt, p, widget_t, c.own));
        ASSERT_TRUE(obj);
        // The exact type is compared because Other derives from Widget and would pass an instance
        // check.
        EXPECT_EQ(Py_TYPE(obj.get()), reinterpret_cast<PyTypeObject *>(widget_class));
        EXPECT_EQ(convert(obj.get(), widget_t), "12345678");
        py_ref own = py_ref::steal(PyObject_GetAttrString(obj.get(), "thisown"));
        // A missing thisown leaves an AttributeError pending, which has to go before the next case
        // calls into Python.
        PyErr_Clear();
        EXPECT_EQ(own ? std::to_string(PyLong_AsLong(own.get())) : "absent", c.thisown);
    }
}

TEST_F(wrapper_runtime, a_failing_class_fails_the_creation)
{
    // The two classes fail at different steps. Refuses raises while the instance is being made;
    // NoOwner is built, but its slots leave no room for thisown, so marking it as owned fails.
    py_ref ns = run_python(R"(
class Refuses:
    def __init__(self, this): raise ValueError("no instances")
class NoOwner:
    __slots__ = ("this",)
    def __init__(self, this): self.this = this
)");
    struct { const char *cls; int own; const char *error; } cases[] = {
        {"Refuses", 0, "ValueError: no instances"},
        {"NoOwner", 1, "AttributeError: 'NoOwner' object has no attribute 'thisown'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        // Each case needs its own records and run-time: the first class attached to a type stays,
        // so a shared type would still hold Refuses in the second case.
        swig_type_info thing[3] = {
            {"_p_Thing", nullptr, "Thing *", nullptr, nullptr, nullptr, nullptr},
            {"_p_Thing", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        swig_runtime own_rt;
        swig_type_info *t = SWIG_TypeRegister(own_rt, thing);
        SWIG_TypeClientData(own_rt, t, PyDict_GetItemString(ns.get(), c.cls));
        // The array's address merely serves as a pointer that is not null, since null would give
        // None without calling the class.
        py_ref obj = py_ref::steal(SWIG_NewPointerObj(own_rt, thing, t, c.own));
        EXPECT_FALSE(obj);
        // The class's own exception comes through unchanged, unlike in SWIG_ConvertPtr, which
        // replaces it with a TypeError.
        EXPECT_EQ(take_error(), c.error);
    }
}

// ---- MTRand against the standard library ------------------------------------

// The seeding rule written out plainly: the words that seed(s) loads before
// its reload.
std::vector<uint32_t> seeded_words(uint32_t s)
{
    std::vector<uint32_t> words;
    for (int i = 0; i < MTRand::N; ++i) {
        // Each word uses two steps of s = 69069 * s + 1 modulo 2^32. Its upper half comes from s
        // and its lower half from the top of the product before the 1 is added. For s = 1 the
        // product is 69069, or 0x10dcd, so the word is 1 and the next s is 475628535. The 64-bit
        // products cannot overflow.
        uint64_t t = (uint64_t(69069) * s) % 4294967296u;
        words.push_back((s & 0xffff0000u) | uint32_t(t >> 16));
        s = uint32_t((uint64_t(69069) * ((t + 1) % 4294967296u) + 1) % 4294967296u);
    }
    return words;
}

// A standard generator holding `words` as its state, positioned so that its
// next draw twists first, as MTRand does after seeding.
std::mt19937 standard_with(const std::vector<uint32_t> &words)
{
    // The standard engine reads its state from a stream as decimal words separated by spaces,
    // oldest first, which allows any state to be loaded without a seeding function.
    std::stringstream text;
    for (uint32_t w : words)
        text << w << ' ';
    std::mt19937 mt;
    text >> mt;
    return mt;
}

// Zero, the largest word and the two values on either side of the sign bit are included to catch
// slips in signed or narrow arithmetic.
const uint32_t seeds[] = {0, 1, 4357, 5489, 0x7fffffff, 0x80000000, 0xffffffff};

TEST(mtrand, draws_what_the_standard_twister_draws)
{
    for (uint32_t s : seeds) {
        SCOPED_TRACE(s);
        MTRand mine(s);
        std::mt19937 reference = standard_with(seeded_words(s));
        // The state is recomputed every 624 draws, so 5000 draws reach into the ninth block and
        // cross the block edge eight times. The assertion stops at the first difference, since
        // every later draw would only repeat it.
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(mine.randInt(), reference()) << "draw " << i;
        mine.seed(s);  // seeding again restarts the sequence
        reference = standard_with(seeded_words(s));
        EXPECT_EQ(mine.randInt(), reference());
    }
}

TEST(mtrand, bounded_draws_consume_every_rejected_word)
{
    const uint32_t bounds[] = {0, 1, 2, 5, 6, 255, 256, 1000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    for (uint32_t n : bounds) {
        SCOPED_TRACE(n);
        MTRand mine(4357);
        std::mt19937 reference = standard_with(seeded_words(4357));
        // The mask is the smallest run of low one bits that covers n. For n = 5 it is 7, so masked
        // words 6 and 7 are rejected and drawn again. For n = 0 it is 0, and each draw still
        // consumes one word. The bound itself is a possible result.
        uint32_t mask = 0;
        while (mask < n)
            mask = mask * 2 + 1;
        for (int i = 0; i < 2000; ++i) {
            uint32_t expected;
            do
                expected = reference() & mask;
            while (expected > n);
            ASSERT_EQ(mine.randInt(n), expected) << "draw " << i;
        }
        EXPECT_EQ(mine.randInt(), reference());  // still in step
    }
}

TEST(mtrand, float_draws_scale_the_word)
{
    const double limits[] = {1.0, 0.0, 6.5, -3.0, 1e300};
    for (double x : limits) {
        SCOPED_TRACE(x);
        MTRand mine(5489);
        std::mt19937 reference = standard_with(seeded_words(5489));
        for (int i = 0; i < 1000; ++i) {
            uint32_t w = reference();
            // The comparison is exact, so the reference must round in the same order: multiply by
            // the reciprocal first, then by x. A division by 4294967295, or another grouping,
            // could differ in the last bit.
            double fraction = double(w) * (1.0 / 4294967295.0);
            ASSERT_EQ(mine.rand(x), fraction * x);
            // Plain and scaled draws alternate, which shows that each consumes exactly one word.
            ASSERT_EQ(double(reference()) * (1.0 / 4294967295.0), mine.rand());
        }
    }
    EXPECT_EQ(double(0xffffffffu) * (1.0 / 4294967295.0), 1.0);  // the top word reads exactly 1.0
}

TEST(mtrand, hash_mixes_time_clock_and_differ)
{
    // The expected values fold four bytes, lowest first, with factor 257. A time of 1 gives the
    // bytes 1, 0, 0, 0 and so 257 cubed; 0x01020304 starts with 4 and ends with 1.
    struct hash_case { time_t t; clock_t c; uint32_t expected_without_differ; };
    const hash_case cases[] = {
        {1, 0, 257u * 257u * 257u},
        {0, 1, 257u * 257u * 257u},
        {0x01020304, 0, ((4u * 257u + 3u) * 257u + 2u) * 257u + 1u},
        {0, 0, 0},
    };
    for (const auto &c : cases) {
        // differ is a global counter that other tests advance too, so it is read just before the
        // call instead of being assumed to start at 0.
        uint32_t before = differ;
        uint32_t h = MTRand::hash(c.t, c.c);
        EXPECT_EQ(differ, before + 1);
        // The counter is added to the time's hash and the clock's hash is combined by exclusive
        // or. With a zero clock only the sum remains; with a zero time the result is the counter
        // xor the clock's hash.
        if (c.c == 0)
            EXPECT_EQ(h, c.expected_without_differ + before);
        else
            EXPECT_EQ(h, before ^ c.expected_without_differ);
    }
}

// ---- The random device -------------------------------------------------------

struct random_device : testing::Test {
    std::filesystem::path dir;
    // This is taken when the fixture is constructed, before a test can redirect the device, and
    // TearDown puts it back.
    const char *saved = mtrand_random_device;
    // mtrand_random_device is a bare pointer into this string, so the string is a member: a local
    // one in use() would leave the pointer dangling.
    std::string path;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/modules-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        mtrand_random_device = saved;
        std::filesystem::remove_all(dir);
    }
    void use(const std::string &file)
    {
        path = (dir / file).string();
        mtrand_random_device = path.c_str();
    }
    void write_words(const std::string &file, const std::vector<uint32_t> &words)
    {
        // The file is created even when there are no words, which is how the "empty" case gets its
        // file. Words are written in the machine's own byte order.
        FILE *f = std::fopen((dir / file).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!words.empty())
            std::fwrite(words.data(), 4, words.size(), f);
        std::fclose(f);
    }
};

TEST_F(random_device, a_full_read_seeds_with_the_words_unchanged)
{
    std::vector<uint32_t> words = seeded_words(20261214);
    // Only the top bit of the first word enters the twist, so this value keeps all of the word
    // that can affect the draws.
    words[0] = 0x80000000u;
    write_words("full", words);
    use("full");
    uint32_t before = differ;
    // The default constructor reads the device, so the file and the path must be in place before
    // this line.
    MTRand mine;
    EXPECT_EQ(differ, before);  // no fallback
    std::mt19937 reference = standard_with(words);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(mine.randInt(), reference());
}

TEST_F(random_device, an_unusable_device_falls_back_to_the_hash)
{
    // One word less than a full state: a partial read must count as a failure, not as a shorter
    // seed.
    std::vector<uint32_t> short_words(MTRand::N - 1, 7);
    write_words("short", short_words);
    write_words("empty", {});
    // On Linux a directory can be opened for reading but the read itself fails, so this case gets
    // past a check of the open alone.
    std::filesystem::create_directory(dir / "directory");
    for (const char *file : {"missing", "short", "empty", "directory"}) {
        SCOPED_TRACE(file);
        use(file);
        std::set<uint32_t> first_words;
        uint32_t before = differ;
        // Each pass constructs and seeds a new generator, so every first word stands for one
        // seeding and differ rises by one per pass.
        for (int i = 0; i < 50; ++i)
            first_words.insert(MTRand().randInt());
        EXPECT_EQ(differ, before + 50);
        EXPECT_EQ(first_words.size(), 50u);  // within one clock tick too, through differ
    }
}

TEST_F(random_device, module_functions_differ_without_the_device)
{
    use("missing");
    // Had the functions shared a fixed seed on each call, the values would repeat. Floats may
    // equal 1.0, because the top word scales to exactly that.
    py_ref ns = run_python(R"(
import _Dravik
integers = [_Dravik.Integer() for _ in range(200)]
floats = [_Dravik.Float() for _ in range(200)]
ok = len(set(integers)) == 200 and len(set(floats)) == 200 and all(0.0 <= f <= 1.0 for f in floats)
)");
    PyObject *ok = PyDict_GetItemString(ns.get(), "ok");
    // Comparing addresses is enough, since True is a single object; if the script raised, the
    // lookup gives null and the test fails here.
    EXPECT_EQ(ok, Py_True);
}

TEST_F(random_device, module_functions_read_the_device_as_signed_words)
{
    std::vector<uint32_t> words = seeded_words(77);
    write_words("full", words);
    use("full");
    std::mt19937 reference = standard_with(words);
    // One reference draw serves both checks: each module function seeds a generator of its own
    // from the device, so Integer and Float both start from the same first word.
    uint32_t first = reference();
    py_ref ns = run_python("import _Dravik\ni = _Dravik.Integer()\nf = _Dravik.Float()\n");
    // Integer shows the word as signed, so 0xffffffff would appear as -1, while Float scales the
    // same word as unsigned.
    EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(ns.get(), "i")), long(int32_t(first)));
    EXPECT_EQ(PyFloat_AsDouble(PyDict_GetItemString(ns.get(), "f")), double(first) * (1.0 / 4294967295.0));
}

} // namespace
