// XML documents: one document tree behind ICoXMLDoc, read from and saved to paths of the
// framework file system. Every name, value and text crosses the interface as UTF-16. Files are
// read in UTF-16 (either byte order, with a mark), UTF-8 with a mark or the ANSI code page, and
// saved as UTF-16LE with a mark. Documents are untrusted input: nesting deeper than 1000
// elements or more than 1024 attributes on one element are refused with a parse error.
// A document has no lock: one thread at a time.
#pragma once

#include "framework/include/velmora/base.h"

// Opaque handles of the tree. A node handle names an element, a text, a comment, a declaration
// or another node of the document; null stands for the document itself, and the handle that
// NodeParent answers for a top-level node (the document's own node) is accepted everywhere as
// the document too. An attribute handle names one attribute of an element. Handles stay valid
// until their node or attribute is deleted (NodeDelete, AttrDelete, Clear) or the document goes,
// and they belong to the document that handed them out.
struct CoXMLNode;
struct CoXMLAttr;

// {415050AE-C6E0-47A8-83EA-B95A52D5DA50}
VELMORA_GUID(IID_ICoXMLDoc, 0x415050AE, 0xC6E0, 0x47A8, 0x83, 0xEA, 0xB9, 0x5A, 0x52, 0xD5, 0xDA, 0x50);

// Returned texts belong to the document and live as long as their node or attribute does and
// is unchanged. Null text arguments count as empty text, except where a method says otherwise.
struct ICoXMLDoc : IUnknown {
    // Removes the attribute `name` of the element `node`. S_OK, also when it has none of that
    // name (or the name is null); E_FAIL for a null node or a node that is no element.
    virtual HRESULT STDMETHODCALLTYPE AttrDelete(CoXMLNode* node, const WCHAR* name) = 0;

    // The attribute of element `node` whose name equals `name` exactly; null when none, for a
    // null name, a null node or a node that is no element.
    virtual CoXMLAttr* STDMETHODCALLTYPE AttrFind(CoXMLNode* node, const WCHAR* name) = 0;

    // The value of the attribute `name` of element `node`; null as for AttrFind.
    virtual const WCHAR* STDMETHODCALLTYPE AttrText(CoXMLNode* node, const WCHAR* name) = 0;

    // The first attribute of element `node`; null when none or when it is no element.
    virtual CoXMLAttr* STDMETHODCALLTYPE AttrFirst(CoXMLNode* node) = 0;

    // The last attribute of element `node`; null likewise.
    virtual CoXMLAttr* STDMETHODCALLTYPE AttrLast(CoXMLNode* node) = 0;

    // The attribute's name; null for null.
    virtual const WCHAR* STDMETHODCALLTYPE AttrName(CoXMLAttr* attr) = 0;

    // The next attribute of the same element; null after the last and for null.
    virtual CoXMLAttr* STDMETHODCALLTYPE AttrNext(CoXMLAttr* attr) = 0;

    // The previous attribute of the same element; null before the first and for null.
    virtual CoXMLAttr* STDMETHODCALLTYPE AttrPrev(CoXMLAttr* attr) = 0;

    // The attribute's value; null for null.
    virtual const WCHAR* STDMETHODCALLTYPE AttrValue(CoXMLAttr* attr) = 0;

    // Unlinks `child` from `parent` (null: the document) and deletes it with its subtree. S_OK;
    // E_FAIL, with nothing changed, when child is null or no child of parent.
    virtual HRESULT STDMETHODCALLTYPE NodeDelete(CoXMLNode* parent, CoXMLNode* child) = 0;

    // The first child of `parent` (null: the document); with a name, the first child whose value
    // (an element's tag name, a text's text ...) equals it exactly. Null when none.
    virtual CoXMLNode* STDMETHODCALLTYPE NodeFirst(CoXMLNode* parent, const WCHAR* name) = 0;

    // Appends a new empty element `name` as the last child of `parent` (null: the document) and
    // returns it. Null for a null name, for a parent that is neither the document nor an
    // element, and under an element 1000 levels deep.
    virtual CoXMLNode* STDMETHODCALLTYPE NodeInsert(CoXMLNode* parent, const WCHAR* name) = 0;

    // The last child of `parent`, or the last one whose value equals `name`.
    virtual CoXMLNode* STDMETHODCALLTYPE NodeLast(CoXMLNode* parent, const WCHAR* name) = 0;

    // The node's value (an element's tag name, a text's text ...); null for null.
    virtual const WCHAR* STDMETHODCALLTYPE NodeName(CoXMLNode* node) = 0;

    // The next sibling, or the next one whose value equals `name`; null for null and at the end.
    virtual CoXMLNode* STDMETHODCALLTYPE NodeNext(CoXMLNode* node, const WCHAR* name) = 0;

    // The parent (the document's own node for a top-level node); null for null.
    virtual CoXMLNode* STDMETHODCALLTYPE NodeParent(CoXMLNode* node) = 0;

    // The previous sibling, or the previous one whose value equals `name`.
    virtual CoXMLNode* STDMETHODCALLTYPE NodePrev(CoXMLNode* node, const WCHAR* name) = 0;

    // The text of element `node` when its first child is a text; null otherwise.
    virtual const WCHAR* STDMETHODCALLTYPE NodeText(CoXMLNode* node) = 0;

    // Renames the attribute. S_OK; E_FAIL for null. Names are not checked.
    virtual HRESULT STDMETHODCALLTYPE AttrSetName(CoXMLAttr* attr, const WCHAR* text) = 0;

    // Sets the attribute's value. S_OK; E_FAIL for null.
    virtual HRESULT STDMETHODCALLTYPE AttrSetValue(CoXMLAttr* attr, const WCHAR* text) = 0;

    // Sets the attribute `name` of element `node`: its value is replaced in place, or a new
    // attribute is appended after the existing ones. S_OK, also when node is null or no element
    // or name is null (nothing happens then); E_FAIL, with nothing changed, when it would be the
    // element's 1025th attribute.
    virtual HRESULT STDMETHODCALLTYPE AttrSet(CoXMLNode* node, const WCHAR* name, const WCHAR* value) = 0;

    // Replaces the node's value (an element's tag name). S_OK, also for null (nothing happens).
    virtual HRESULT STDMETHODCALLTYPE NodeSetName(CoXMLNode* node, const WCHAR* text) = 0;

    // On an element with children, replaces the first child's value whatever its kind (a first
    // child that is an element is renamed); on one without, appends a text child. S_OK; E_FAIL
    // for null or a node that is no element.
    virtual HRESULT STDMETHODCALLTYPE NodeSetText(CoXMLNode* node, const WCHAR* text) = 0;

    // Deletes every top-level node; the last parse error stays. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;

    // Reads the text file at `path` and parses it as Parse does. The text loader's failure;
    // S_OK without parsing for a file that holds no text; else Parse's result.
    virtual HRESULT STDMETHODCALLTYPE Load(const WCHAR* path) = 0;

    // Parses `text` from its first '<' and appends its top-level nodes to those already held
    // (a failed parse keeps the nodes linked before the error). S_OK; E_FAIL with one line
    // "XML Error ID: (line ROW) TEXT" in the framework log (ROW counted from 0, -1 when unknown).
    // Text without '<' (null included) gives the document-empty error.
    virtual HRESULT STDMETHODCALLTYPE Parse(const WCHAR* text) = 0;

    // Writes the document to `path` as FF FE and its UTF-16LE text, replacing the file. E_FAIL
    // when the file cannot be opened or written (a failed write may leave it partly written);
    // after a complete write, E_FAIL and the log line again when the last parse failed, else S_OK.
    virtual HRESULT STDMETHODCALLTYPE Save(const WCHAR* path) = 0;
};
