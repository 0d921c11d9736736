// The reading view: one reader element for the open book, its page turns, font size, contents,
// find, notes and bookmarks, read aloud, copy with citation, dictionary and printing.
var Reading = (function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var scaffold = Lumo.scaffold;
  var READER_ID = 'bookview';
  var OPEN_BOUND_MS = 20000;
  var PDF_FILE = 'PDF file';

  var reader = null;        // the Reader object of the open book
  var ean = '';
  var selection = null;     // the last selection: {startLocation, endLocation, text}
  var currentHit = null;    // the find hit on show, which the tools take when nothing is selected
  var openTimer = 0;
  var pending = null;       // where to go once the book is open: {page, location, hit}
  var onClosed = null;

  // --- Fixed pages (PDF): the whole page in the scrolling book area, fitted to the area's width
  // at zoom 1 and zoomed down to the whole page on screen or up to ZOOM_MAX.
  var ZOOM_STEP = 1.25, ZOOM_MAX = 4, LINE_STEP = 40, WHEEL_PUSH_MS = 300;
  var page = {ratio: 0, zoom: 1, fit: 'width', scrollTo: null, index: -1};

  function fixedPages() { return !!reader && !reader.reflowable; }

  // The zoom at which the whole page is on screen (never above the page's width).
  function wholePageZoom() {
    var area = $('book-area');
    if (!page.ratio || !area.clientWidth) return 1;
    return Math.min(1, area.clientHeight / (page.ratio * area.clientWidth));
  }

  // Sizes the reader element to the page at the zoom and keeps the point that was in the middle
  // of the area in the middle.
  function layOutPage() {
    var area = $('book-area'), host = $('book-host');
    if (!fixedPages() || !page.ratio) {
      area.removeAttribute('data-pages');
      host.style.width = host.style.height = host.style.left = '';
      return;
    }
    if (page.fit === 'page') page.zoom = wholePageZoom();
    else if (page.fit === 'width') page.zoom = 1;
    var w = Math.max(50, Math.round(area.clientWidth * page.zoom));
    var h = Math.round(w * page.ratio);
    // The first shape of the page shows it from its top.
    var shaped = area.getAttribute('data-pages') === 'fixed';
    var oldW = shaped ? host.offsetWidth : 0, oldH = shaped ? host.offsetHeight : 0;
    area.setAttribute('data-pages', 'fixed');
    area.setAttribute('data-zoom', page.fit || String(Math.round(page.zoom * 100) / 100));
    if (oldW === w && oldH === h) return;
    var fx = oldW ? (area.scrollLeft + area.clientWidth / 2) / oldW : 0.5;
    var fy = oldH ? (area.scrollTop + area.clientHeight / 2) / oldH : 0;
    host.style.width = w + 'px';
    host.style.height = h + 'px';
    host.style.left = Math.max(0, Math.floor((area.clientWidth - w) / 2)) + 'px';
    area.scrollLeft = Math.max(0, fx * w - area.clientWidth / 2);
    area.scrollTop = oldH ? Math.max(0, fy * h - area.clientHeight / 2) : 0;
    showZoom();
  }

  function showZoom() {
    var fixed = fixedPages();
    if (fixed) $('font-size').textContent = Math.round(page.zoom * 100) + ' %';
    $('font-smaller').setAttribute('aria-label', fixed ? 'Zoom out' : 'Smaller text');
    $('font-larger').setAttribute('aria-label', fixed ? 'Zoom in' : 'Larger text');
  }

  // fit: 'width', 'page', or null with a factor on the current zoom.
  function zoom(fit, factor) {
    if (!fixedPages()) return;
    if (fit) {
      page.fit = fit;
    } else {
      var least = wholePageZoom(), z = Math.max(least, Math.min(ZOOM_MAX, page.zoom * factor));
      // A step that lands close to a fit takes the fit, so the next resize keeps it.
      page.fit = Math.abs(z - least) < 0.01 ? 'page' : Math.abs(z - 1) < 0.01 ? 'width' : null;
      page.zoom = z;
    }
    layOutPage();
    Lumo.status(page.fit === 'page' ? 'The whole page.' : page.fit === 'width' ? 'The page\u2019s width.'
                                    : 'Zoom ' + Math.round(page.zoom * 100) + ' %.');
  }

  // Scrolls the page by dy; at its top or bottom the page turns instead.
  function scrollOrTurn(dy) {
    var area = $('book-area');
    var room = dy > 0 ? area.scrollHeight - area.clientHeight - area.scrollTop : area.scrollTop;
    if (room > 1) {
      area.scrollTop += dy > 0 ? Math.min(dy, room) : -Math.min(-dy, room);
      return;
    }
    page.scrollTo = dy > 0 ? 'top' : 'bottom';
    turn(dy > 0 ? 1 : -1);
  }

  // A box of the page (a find hit) that lies outside the area's view is scrolled into it.
  function scrollToBox(box) {
    if (!fixedPages() || !box) return;
    var area = $('book-area');
    if (box.y >= area.scrollTop && box.y + box.height <= area.scrollTop + area.clientHeight) return;
    area.scrollTop = Math.max(0, box.y - area.clientHeight / 3);
  }

  // A new page shows from its top, or from its bottom when the reader went back to it.
  function followPageChange(index) {
    if (!fixedPages() || index === page.index) {
      page.scrollTo = null;
      return;
    }
    page.index = index;
    var area = $('book-area');
    area.scrollTop = page.scrollTo === 'bottom' ? area.scrollHeight : 0;
    page.scrollTo = null;
  }

  function message(text) {
    var box = $('book-message');
    box.textContent = text;
    box.hidden = !text;
    if (text) Lumo.status(text, true);
  }

  function isOpen() { return !$('reading-view').hidden; }

  function showPageState() {
    if (!reader) return;
    var count = reader.pageCount, index = reader.pageIndex;
    var text = count > 0 ? pageText(index, count) : '';
    $('page-state').textContent = text;
    $('page-state').setAttribute('data-page-index', String(index));
    var where = reader.currentLocation;
    $('page-state').setAttribute('data-position', where ? String(where.pageIndex) : '');
    $('page-state').setAttribute('data-location', (where && reader.getStringForLocation(where)) || '');
    var screen = reader.getCurrentScreenLocations();
    ['start', 'end'].forEach(function (edge) {
      var at = screen && screen[edge + 'Location'];
      $('page-state').setAttribute('data-screen-' + edge, (at && reader.getStringForLocation(at)) || '');
    });
    $('font-size').textContent = reader.reflowable ? Math.round(reader.fontSize) + ' pt' : '';
    $('zoom-tools').hidden = reader.reflowable;
    showZoom();
    followPageChange(index);
  }

  // A PDF page's own label where it has one, with its place in the file as a viewer shows it
  // ("Page 100 (124 of 1151)"); a reflowed book's pages are those of its page map, and a screen
  // may show parts of two ("Pages 3\u20134 of 120").
  function pageLabel(index) {
    var infos = reader.pageInfos, info = infos && infos[index];
    var name = info && info.pageName ? String(info.pageName) : '';
    return name && name !== String(index + 1) ? name : '';
  }

  function pageText(index, count) {
    if (!reader.reflowable) {
      var label = pageLabel(index);
      return label ? 'Page ' + label + ' (' + (index + 1) + ' of ' + count + ')' : 'Page ' + (index + 1) + ' of ' + count;
    }
    var pages = screenPages(index, count);
    return pages.from === pages.to ? 'Page ' + (pages.from + 1) + ' of ' + count
                                   : 'Pages ' + (pages.from + 1) + '\u2013' + (pages.to + 1) + ' of ' + count;
  }

  // The first and last page a flowing book's screen shows part of.
  function screenPages(index, count) {
    var screen = reader.getCurrentScreenLocations();
    var start = screen && screen.startLocation, end = screen && screen.endLocation;
    var from = start ? start.pageIndex : index;
    // The counter starts at the reader's place when it is on the screen: the page gone to by its
    // number, a hit, a chapter, rather than the end of the page before it at the screen's top.
    var here = reader.currentLocation;
    if (here && start && end && start.compare(here) <= 0 && (here.compare(end) < 0 || start.compare(end) === 0))
      from = here.pageIndex;
    var to = lastPageShown(start, end);
    if (!(from >= 0)) from = index;
    if (!(to >= from) || to >= count) to = from;
    return {from: from, to: to};
  }

  // The pages on show as the page state names them ("12", "12-13", a PDF page's own label), for
  // the printed footer's citation.
  function shownPages() {
    var index = reader.pageIndex;
    if (!reader.reflowable) return pageLabel(index) || String(index + 1);
    var pages = screenPages(index, reader.pageCount);
    return pages.from === pages.to ? String(pages.from + 1) : (pages.from + 1) + '-' + (pages.to + 1);
  }

  // The page of the screen's last letter. The screen's end is the place after it, which at a
  // chapter's end is the next chapter's first page: the letter itself is found on the last line.
  function lastPageShown(start, end) {
    if (!end) return -1;
    var lines = start && reader.getBoundingBoxes(start, end);
    var line = lines && lines.length ? lines[lines.length - 1] : null;
    if (line) {
      var y = line.y + line.height / 2;
      for (var x = line.x + line.width - 1, tries = 0; x >= line.x && tries < 40; x -= 2, ++tries) {
        var at = reader.getNearestLocation(x, y);
        if (at && at.compare(end) < 0) return at.pageIndex;
      }
    }
    return end.pageIndex;
  }

  // The page a typed number names: a PDF page's label first, else its number in the file.
  function pageNamed(typed) {
    typed = String(typed).trim();
    if (reader && !reader.reflowable && reader.pageInfos) {
      for (var i = 0; i < reader.pageInfos.length; i++) if (nameOf(i) === typed) return i;
    }
    var n = parseInt(typed, 10);
    return n > 0 ? n - 1 : -1;
  }

  // A page's name as the counter gives it: a PDF page's own label, else its number.
  function nameOf(index) {
    var info = !reader.reflowable && reader.pageInfos && reader.pageInfos[index];
    return (info && info.pageName ? String(info.pageName) : '') || String(index + 1);
  }

  // The page a name in a print range means: the first page the book gives that name (a label
  // the book uses twice means its first page), else the page of that number; -1 for none.
  function pageOf(name) {
    if (!reader.reflowable) {
      for (var i = 0; i < reader.pageCount; i++) if (nameOf(i) === name) return i;
    }
    var n = /^\d+$/.test(name) ? +name - 1 : -1;
    return n >= 0 && n < reader.pageCount ? n : -1;
  }

  // The pages a typed range names ("8-10, 12", "iii-2"), in print order.
  function pagesNamed(text) {
    var pages = [];
    text.split(',').forEach(function (part) {
      part = part.trim();
      var from = pageOf(part), to = from;
      // A label may hold a dash itself: the whole part is tried first.
      for (var at = part.indexOf('-'); from < 0 && at > 0; at = part.indexOf('-', at + 1)) {
        var last = part.slice(at + 1).trim();
        from = pageOf(part.slice(0, at).trim());
        // A range that runs past the book's end ends with the book.
        to = /^\d+$/.test(last) && +last > reader.pageCount ? reader.pageCount - 1 : pageOf(last);
        if (from < 0 || to < 0) from = to = -1;
      }
      for (var p = from; p >= 0 && p <= to && pages.length < 1000; p++) pages.push(p);
    });
    return pages;
  }

  // Pages as the printed footer names them: runs of pages by their first and last names.
  function rangeText(pages) {
    var runs = [];
    for (var i = 0; i < pages.length; i++) {
      var j = i;
      while (j + 1 < pages.length && pages[j + 1] === pages[j] + 1) j++;
      runs.push(j > i ? nameOf(pages[i]) + '-' + nameOf(pages[j]) : nameOf(pages[i]));
      i = j;
    }
    return runs.join(', ');
  }

  // The pages of a selection as the counter names them. A flowing book's counter begins the
  // screen at the reader's place, so a selection on show is named within the counter's pages.
  function citedPages(s) {
    var first = s.startLocation ? s.startLocation.pageIndex : -1;
    var last = s.endLocation ? s.endLocation.pageIndex : first;
    if (!(first >= 0)) return '';
    var screen = reader.reflowable && reader.getCurrentScreenLocations();
    var start = screen && screen.startLocation, end = screen && screen.endLocation;
    if (start && end && s.startLocation && start.compare(s.startLocation) <= 0 && s.startLocation.compare(end) < 0) {
      var shown = screenPages(reader.pageIndex, reader.pageCount);
      first = Math.min(Math.max(first, shown.from), shown.to);
      last = Math.min(last, shown.to);
    }
    if (!(last > first)) return nameOf(first);
    return nameOf(first) + '-' + nameOf(last);
  }

  // A jump from the contents, the notes or the bookmarks: the reader's own scroll report does not
  // always follow it.
  function go(location) {
    if (!reader || !location) return;
    forgetHit();
    reader.navigateToLocation(location);
    showPageState();
  }

  function list(id, items, render) {
    var node = $(id);
    node.innerHTML = '';
    (items || []).forEach(function (item, i) {
      var li = render(item, i);
      if (li) node.appendChild(li);
    });
  }

  function showContents() {
    var toc = reader.getToc() || [];
    list('toc', toc, function (item) {
      var b = Lumo.button(item.title || '(untitled)', function () {
        go(item.location);
      }, {'class': 'link-button'});
      b.style.paddingLeft = (Math.max(0, (item.level | 0) - 1)) + 'em';
      return Lumo.el('li', {}, [b]);
    });
    if (!toc.length) $('toc').appendChild(Lumo.el('li', {text: 'This book has no table of contents.'}));
  }

  // The reader tints only the notes of the authors in its filter, and a new reader's filter
  // holds no author: every author of the book's stored notes (a sync's included) and this
  // reader's own go in, so that each stored highlight shows on its page.
  function showAllAuthors() {
    if (!reader) return;
    var authors = [''].concat(Array.prototype.slice.call(reader.getAllAnnotationAuthors() || []), [author()]);
    var shown = Array.prototype.slice.call(reader.annotationAuthorFilter || []);
    var wanted = authors.filter(function (a, i) { return authors.indexOf(a) === i; });
    if (wanted.length === shown.length && wanted.every(function (a) { return shown.indexOf(a) >= 0; })) return;
    reader.annotationAuthorFilter = wanted;
  }

  function showNotes() {
    if (!reader) return;
    showAllAuthors();
    list('annotations', reader.getAnnotations(), function (a) {
      var text = (a.highlightedText || '').slice(0, 80);
      var label = (a.note ? 'Note: ' + a.note + ' \u2014 ' : 'Highlight: ') + '\u201c' + text + '\u201d';
      return Lumo.el('li', {'data-note': a.note || '', 'data-location': a.startLocation || ''}, [Lumo.button(label, function () {
        go(a.startLocation);
      }, {'class': 'link-button'})]);
    });
    list('bookmarks', reader.getBookmarks(), function (b) {
      // The snippet travels with the bookmark, so every device shows the same label.
      var label = b.snippet || b.name || ('Bookmark ' + (b.index + 1));
      return Lumo.el('li', {'data-location': b.location || ''}, [Lumo.button(label, function () {
        go(b.location);
      }, {'class': 'link-button'})]);
    });
  }

  // The find mark and the hit the tools would take belong to the screen they were on.
  function forgetHit() {
    if (!currentHit) return;
    currentHit = null;
    reader.clearHighlights();
  }

  function turn(by) {
    if (!reader) return;
    forgetHit();
    Lumo.status('');  // what the last action said is about the screen before
    reader.advancePage(by);
    showPageState();
  }

  var fontLine = null;  // the line a run of size changes keeps on screen: {where, shown}

  // A new font size keeps the reader where it was.
  function setFont(delta) {
    if (!reader) return;
    if (!reader.reflowable) {
      zoom(null, delta > 0 ? ZOOM_STEP : 1 / ZOOM_STEP);
      return;
    }
    // The first line on screen stays on screen: the current location may lie further down (the
    // middle of a page the reader jumped to). Through several changes in a row it is the line
    // from before the first, until the reader moves on.
    var screen = reader.getCurrentScreenLocations();
    var start = screen && screen.startLocation;
    var startText = start ? reader.getStringForLocation(start) : '';
    if (!fontLine || fontLine.shown !== startText) fontLine = {where: start || reader.currentLocation};
    var size = Math.max(8, Math.min(48, Math.round(reader.fontSize) + delta));
    reader.fontSize = size;
    if (fontLine.where) reader.navigateToLocation(fontLine.where);
    var now = reader.getCurrentScreenLocations();
    fontLine.shown = now && now.startLocation ? reader.getStringForLocation(now.startLocation) : '';
    showPageState();
    Lumo.status('Text size ' + size + ' pt.');
  }

  function goTo(typed) {
    if (!reader) return;
    var wanted = pageNamed(typed);
    if (wanted < 0) {
      Lumo.status('Type a page number.', true);
      return;
    }
    var index = Math.max(0, Math.min(reader.pageCount - 1, wanted));
    forgetHit();
    reader.navigateToPage(index);
    showPageState();
    // A reflowed book's page map can hold pages of parts the book never shows.
    if (reader.reflowable && reader.pageIndex !== index)
      Lumo.status('Page ' + (index + 1) + ' holds nothing to show; this is the next page that does.');
    else
      Lumo.status('');
  }

  // The hits of the last search, in the book's order: {text, hits, items}. The list holds them
  // all up to FIND_MAX; Enter and F3 go on from the place on show, Shift+F3 goes back.
  var FIND_MAX = 2000;
  var found = null;

  function find(text, by) {
    if (!reader || !text) return;
    if (found && found.text === text && found.hits.length) {
      step(by || 1);
      return;
    }
    search(text);
    if (found.hits.length) step(by || 1, found.hits.length + (found.more ? '+' : '') + ' places found for \u201c' + text + '\u201d');
  }

  // Lists every hit; the reader is put back where it was, so that the search alone moves no
  // stored place.
  function search(text) {
    var place = reader.currentLocation;
    var screen = reader.getCurrentScreenLocations();
    var from = screen && screen.startLocation;
    forgetHit();
    reader.clearHighlights();
    reader.find.string = text;
    reader.find.startOnCurrentPage = false;
    var hits = [], first = null, hit;
    while (hits.length < FIND_MAX && (hit = reader.find.findForward())) {
      if (first && hit.startLocation.compare(first.startLocation) === 0) break;
      if (!first) first = hit;
      hits.push(hit);
    }
    var words = hits.map(around);
    reader.clearSelection();  // the words were read through the selection
    reader.clearHighlights();
    if (place) reader.navigateToLocation(place);
    else if (from) reader.navigateToLocation(from);
    showPageState();
    found = {text: text, hits: hits, items: [], more: hits.length === FIND_MAX};
    list('find-results', hits, function (h, i) {
      var page = h.startLocation.pageIndex, w = words[i];
      // A PDF hit goes by the page's own label, as the counter and the citation name it.
      var name = page >= 0 ? (!reader.reflowable && pageLabel(page)) || String(page + 1) : '?';
      var label = Lumo.el('span', {}, ['Page ' + name + ': ' + w.before,
                                       Lumo.el('mark', {text: h.text}), w.after]);
      var li = Lumo.el('li', {'data-page-index': String(page), 'data-box': '',
                              'data-location': reader.getStringForLocation(h.startLocation) || ''});
      li.appendChild(Lumo.button(label, function () { goToHit(i); }, {'class': 'link-button'}));
      found.items.push(li);
      return li;
    });
    if (!hits.length) Lumo.status('\u201c' + text + '\u201d is not in this book.');
  }

  function goToHit(i, said) {
    var hits = found.hits;
    showHit(hits[i], found.items[i]);
    found.items.forEach(function (li, n) {
      if (n === i) li.setAttribute('aria-current', 'true');
      else li.removeAttribute('aria-current');
    });
    found.items[i].scrollIntoView({block: 'nearest'});
    var total = hits.length + (found.more ? '+' : '');
    Lumo.status(!said ? 'Place ' + (i + 1) + ' of ' + total + ' for \u201c' + found.text + '\u201d.'
                : /^Place /.test(said) ? said + '.' : said + '; this is place ' + (i + 1) + '.');
  }

  // The next (by 1) or previous (by -1) hit from the place on show: after the hit on show, else
  // from the screen's start; past the last it goes round to the first.
  function step(by, said) {
    if (!reader || !found || !found.hits.length) return;
    var hits = found.hits;
    var at = currentHit && currentHit.startLocation;
    var screen = reader.getCurrentScreenLocations();
    var start = screen && screen.startLocation;
    var i, pick = -1;
    if (by > 0) {
      for (i = 0; i < hits.length && pick < 0; i++) {
        var c = at ? hits[i].startLocation.compare(at) > 0 : !start || hits[i].startLocation.compare(start) >= 0;
        if (c) pick = i;
      }
      if (pick < 0) {
        pick = 0;
        said = said || 'Place 1 of ' + hits.length + (found.more ? '+' : '') + ' for \u201c' + found.text +
                       '\u201d, from the start of the book again';
      }
    } else {
      for (i = hits.length - 1; i >= 0 && pick < 0; i--) {
        if (hits[i].startLocation.compare(at || start) < 0) pick = i;
      }
      if (pick < 0) {
        pick = hits.length - 1;
        said = said || 'Place ' + hits.length + ' for \u201c' + found.text + '\u201d, from the end of the book again';
      }
    }
    goToHit(pick, said);
  }

  var CONTEXT_WORDS = 5;

  // The book's text from one place to another: the reader gives a selection's text.
  function textBetween(from, to) {
    if (!from || !to || from.compare(to) >= 0 || Lumo.failed(reader.setSelection(from, to))) return '';
    var section = reader.getSelectionLocations();
    return (section && section.text) || '';
  }

  function wordCount(text) { return text.split(/\s+/).filter(Boolean).length; }

  // A few words on each side of a hit, from its screen and, in a reflowed book where the hit lies
  // near the screen's edge, the screen before or after it: {before: '\u2026words ', after: ' words\u2026'}.
  function around(hit) {
    reader.navigateToLocation(hit.startLocation);
    var screen = reader.getCurrentScreenLocations() || {};
    // A range's text leaves out the space before its first letter: the hit is read with each side
    // and taken off again, so that the spaces next to it stay.
    var match = textBetween(hit.startLocation, hit.endLocation), least = wordCount(match) + CONTEXT_WORDS;
    var upTo = textBetween(screen.startLocation, hit.endLocation);
    if (reader.reflowable && wordCount(upTo) <= least) {
      reader.advancePage(-1);
      var back = reader.getCurrentScreenLocations();
      if (back && back.startLocation) upTo = textBetween(back.startLocation, hit.endLocation) || upTo;
      reader.navigateToLocation(hit.startLocation);
    }
    var onward = textBetween(hit.startLocation, screen.endLocation);
    if (reader.reflowable && wordCount(onward) <= least) {
      reader.advancePage(1);
      var on = reader.getCurrentScreenLocations();
      if (on && on.endLocation) onward = textBetween(hit.startLocation, on.endLocation) || onward;
    }
    var before = match && upTo.slice(-match.length) === match ? upTo.slice(0, -match.length) : '';
    var after = match && onward.slice(0, match.length) === match ? onward.slice(match.length) : '';
    var pre = before.split(/\s+/), post = after.split(/\s+/);
    // A word the hit begins or ends inside belongs to the hit's side of the space.
    var lead = /\s$/.test(before) || !before ? '' : pre.pop();
    var tail = /^\s/.test(after) || !after ? '' : post.shift();
    pre = pre.filter(Boolean);
    post = post.filter(Boolean);
    var b = pre.slice(-CONTEXT_WORDS).join(' '), a = post.slice(0, CONTEXT_WORDS).join(' ');
    return {
      before: (pre.length > CONTEXT_WORDS ? '\u2026' : '') + b + (b ? ' ' : '') + lead,
      after: tail + (a ? ' ' : '') + a + (post.length > CONTEXT_WORDS ? '\u2026' : '')
    };
  }

  function showHit(hit, item) {
    currentHit = {startLocation: hit.startLocation, endLocation: hit.endLocation, text: hit.text};
    selection = null;
    reader.clearHighlights();
    reader.navigateToLocation(hit.startLocation);
    reader.addHighlight(hit.startLocation, hit.endLocation, '');
    // The hit becomes the selection, so copy and look-up take it as they take a drag.
    reader.setSelection(hit.startLocation, hit.endLocation);
    // Where the hit lies on the screen, in the element's pixels, once it is on show.
    var boxes = reader.getBoundingBoxes(hit.startLocation, hit.endLocation);
    var box = boxes && boxes[0];
    if (item && box) item.setAttribute('data-box', [box.x, box.y, box.width, box.height].map(Math.round).join(' '));
    showPageState();
    // After the page change, which shows a new page from its top.
    scrollToBox(box);
  }

  function needSelection() {
    if (selection && selection.startLocation) return selection;
    if (currentHit) return currentHit;
    var current = reader && reader.getSelectionLocations();
    if (current && current.startLocation) return current;
    Lumo.status('Select some text in the book first.', true);
    return null;
  }

  // The selection report carries the first bytes of the text; the reader gives all of it.
  function wholeText(s) {
    var current = reader.getSelectionLocations();
    if (current && current.text && s.startLocation && current.startLocation &&
        reader.getStringForLocation(current.startLocation) === reader.getStringForLocation(s.startLocation))
      return current.text;
    return s.text || '';
  }

  function author() {
    var account = Lumo.apis.cirrolink && Lumo.apis.cirrolink.account;
    return (account && account.email) || 'me';
  }

  // The store's reason when it refused the last mark, as ": words [code]"; else ".".
  function whyNotStored() {
    var rc = reader.lastStoreError;
    return Lumo.failed(rc) ? ': ' + Lumo.words(rc) : '.';
  }

  // A mark the store could not take because another program holds it is kept by the reader and
  // made once the store is free; the page says so, and asks again every few seconds.
  var WAITING_CHECK_MS = 3000;
  var waitingCheck = 0;
  function keptWaiting(what) {
    var rc = reader.lastStoreError;
    if (!Lumo.storeInUse(rc)) return false;
    Lumo.status('The ' + what + ' is not stored yet: the library\u2019s store is in use by another program. ' +
                'It is kept and stored as soon as that program lets go of the store.', true);
    if (!waitingCheck) waitingCheck = setInterval(function () { storeWaiting(); }, WAITING_CHECK_MS);
    return true;
  }

  // "The note is", "The 2 waiting marks are" (is: the verb for one).
  function named(kinds, is) {
    if (kinds.length === 1) return 'The ' + kinds[0] + ' ' + is;
    return 'The ' + kinds.length + ' waiting notes, highlights and bookmarks ' + (is === 'is' ? 'are' : 'could not be stored and are');
  }

  function storeWaiting(closing) {
    var r = closing || reader;
    var answer = r && r.storeWaitingMarks(!!closing);
    if (!answer) return;
    var stored = Array.prototype.slice.call(answer.stored || []);
    var lost = Array.prototype.slice.call(answer.lost || []);
    if (stored.length) {
      showNotes();
      Lumo.status(named(stored, 'is') + ' stored now.');
    }
    if (lost.length) {
      var why = Lumo.storeInUse(answer.error) ? 'the library\u2019s store stayed in use by another program.'
                : /closed/.test((answer.error && answer.error.extraInfo) || '') ? 'its book was closed before the store was free.'
                : Lumo.words(answer.error);
      Lumo.status(named(lost, 'could not be stored and is') + ' lost: ' + why, true);
    }
    if (!answer.waiting) {
      clearInterval(waitingCheck);
      waitingCheck = 0;
    }
  }

  function annotate(note) {
    var s = needSelection();
    if (!s) return;
    var added = reader.addAnnotation({
      startLocation: s.startLocation, endLocation: s.endLocation,
      highlightedText: wholeText(s),
      note: note || null, color: 'FFE36E', author: author()
    });
    if (!added) {
      var what = note ? 'note' : 'highlight';
      if (keptWaiting(what)) {
        reader.clearSelection();
        if (currentHit) reader.clearHighlights();
        selection = null;
        currentHit = null;
        return;
      }
      Lumo.status('The ' + what + ' could not be stored' + whyNotStored(), true);
      return;
    }
    reader.clearSelection();
    if (currentHit) reader.clearHighlights();
    selection = null;
    currentHit = null;
    showNotes();
    Lumo.status(note ? 'Note added.' : 'Highlight added.');
  }

  function bookmark() {
    var mark = reader.addBookmarkOnCurrentScreen($('page-state').textContent || 'Bookmark');
    if (!mark) {
      if (keptWaiting('bookmark')) return;
      var why = whyNotStored();
      Lumo.status('The bookmark could not be stored' + (why === '.' ? ' (is this page marked already?).' : why), true);
      return;
    }
    showNotes();
    Lumo.status('Bookmark added.');
  }

  function copyCitation() {
    var s = needSelection();
    if (!s) return;
    var rc = reader.copySelectionToClipboard(true, citedPages(s));
    if (Lumo.report('Copy with citation', rc)) Lumo.status('Copied with its citation.');
  }

  function define() {
    var s = needSelection();
    if (!s) return;
    var word = String(s.text || '').trim().split(/\s+/)[0] || '';
    word = word.replace(/^[^\w]+|[^\w]+$/g, '');
    if (!word) {
      Lumo.status('Select a word to look up.', true);
      return;
    }
    var entries = scaffold.utility.lookupInDictionary(word);
    var box = $('dictionary');
    box.innerHTML = '';
    var head = Lumo.el('strong', {text: word});
    box.appendChild(head);
    if (!entries || !entries.length) {
      box.appendChild(Lumo.el('p', {text: 'No entry in the dictionary.'}));
    } else {
      var ol = Lumo.el('ol');
      entries.forEach(function (entry) { ol.appendChild(dictionaryEntry(entry)); });
      box.appendChild(ol);
    }
    // The answer stands at the foot of the side panel, below the contents and the notes.
    head.scrollIntoView({block: 'start'});
  }

  // An entry is a small XML text (<entry><word/><pos/><sense><def/><syn/></sense>…</entry>):
  // shown as its part of speech and its senses; a text that is no such entry is shown as it is.
  function dictionaryEntry(xml) {
    var doc = new DOMParser().parseFromString(String(xml), 'application/xml');
    var root = doc.documentElement;
    if (!root || root.nodeName !== 'entry' || doc.getElementsByTagName('parsererror').length) {
      return Lumo.el('li', {text: String(xml)});
    }
    function first(parent, name) {
      var found = parent.getElementsByTagName(name);
      return found.length ? found[0].textContent.trim() : '';
    }
    var senses = Lumo.el('ol');
    Array.prototype.forEach.call(root.getElementsByTagName('sense'), function (sense) {
      var syn = first(sense, 'syn');
      senses.appendChild(Lumo.el('li', {}, [first(sense, 'def'), syn ? Lumo.el('div', {'class': 'synonyms', text: 'Also: ' + syn}) : null]));
    });
    var pos = first(root, 'pos');
    return Lumo.el('li', {}, [pos ? Lumo.el('em', {text: pos}) : null, senses]);
  }

  var speechCheck = 0;
  var speechPaused = false;  // the reader paused reading aloud here
  function speak() {
    if (!reader) return;
    var R = reader.READING_STATE;
    var state = reader.speakingState;
    // A voice that has spoken nothing yet also reads as paused: only this page's pause resumes.
    if (state === R.PAUSED && speechPaused) reader.continueSpeaking();
    else if (selection && selection.startLocation) reader.startSpeakingFromLocation(selection.startLocation);
    else reader.startSpeakingCurrentPage();
    speechPaused = false;
    Lumo.status('Reading aloud.');
    // Without a speech engine nothing starts: the user hears why instead of silence.
    clearTimeout(speechCheck);
    var r = reader;
    speechCheck = setTimeout(function () {
      $('speak').setAttribute('data-speaking-state', String(r.speakingState));
      if (r === reader && r.speakingState !== R.READING && r.speakingState !== R.PAUSED &&
          $('speech-mark').hidden) {
        Lumo.status('Reading aloud did not start: this computer has no working speech engine or sound device.', true);
      }
    }, 3000);
  }

  function stopSpeaking(pauseOnly) {
    if (!reader) return;
    clearTimeout(speechCheck);
    if (pauseOnly) reader.pauseSpeaking();
    else reader.stopSpeaking();
    speechPaused = pauseOnly;
    if (!pauseOnly) $('speech-mark').hidden = true;
    Lumo.status(pauseOnly ? 'Reading paused.' : 'Reading stopped.');
  }

  // The spoken word: the reader's boxes are in the element's coordinates.
  function markWord(boxes) {
    var mark = $('speech-mark');
    if (!boxes || !boxes.length) {
      mark.hidden = true;
      return;
    }
    var b = boxes[0];
    mark.style.left = b.x + 'px';
    mark.style.top = b.y + 'px';
    mark.style.width = b.width + 'px';
    mark.style.height = b.height + 'px';
    mark.hidden = false;
  }

  function fillPrinters() {
    var select = $('printer');
    select.innerHTML = '';
    var printers = (scaffold.print && scaffold.print.getPrinters()) || [];
    printers.forEach(function (p) {
      var option = Lumo.el('option', {value: p.name, text: p.name});
      if (p['default']) option.selected = true;
      select.appendChild(option);
    });
    // A PDF file instead of paper, where the user saves it.
    select.appendChild(Lumo.el('option', {value: PDF_FILE, text: 'PDF file'}));
  }

  // Prints the page on screen, or the pages the user names ("3-5, 8").
  function print() {
    if (!reader) return;
    var printer = $('printer').value;
    var file = '';
    if (printer === PDF_FILE) {
      var chosen = scaffold.fileSystem.browseFiles(scaffold.BROWSE_FILE_DIALOG_TYPE.SAVE, 'Print to a PDF file', '',
                                                   'PDF documents|*.pdf|', 'pdf',
                                                   $('reading-view').getAttribute('data-title') || 'Printed pages');
      file = (chosen && chosen[0]) || '';
      if (!file) {
        Lumo.status('Printing cancelled.');
        return;
      }
    }
    var where = file ? 'the PDF file ' + file : printer;
    var hint = '';
    var onShow = !$('print-pages').value.trim();
    // The range names pages as the counter does.
    var pages = onShow ? [reader.pageIndex] : pagesNamed($('print-pages').value);
    if (!pages.length) {
      Lumo.status('No page to print.', true);
      return;
    }
    var rc = reader.print(function (result, progress) {
      if (Lumo.failed(result)) {
        Lumo.status('Printing: ' + Lumo.words(result) + hint, true);
      } else if (progress && progress.status === scaffold.PROGRESS_STATUS.COMPLETED) {
        var sheets = progress.sheets || pages.length;
        Lumo.status('Printed ' + pages.length + ' page(s) on ' + sheets + ' sheet(s) to ' + where + '.');
      } else if (progress) {
        Lumo.status('Printing\u2026 ' + progress.partial + ' of ' + progress.total);
      }
    }, pages, onShow ? shownPages() : rangeText(pages), printer, file, onShow);
    if (Lumo.report('Printing', rc)) Lumo.status('Printing to ' + where + '\u2026');
  }

  function listen(r) {
    var E = r.EVENTS;
    r.registerEventListener(E.BOOK_OPEN, function (rc) {
      clearTimeout(openTimer);
      if (Lumo.failed(rc)) {
        message('The book could not be opened: ' + Lumo.words(rc));
        return;
      }
      Lumo.log('page: opened ' + ean);
      message('');
      $('book-area').setAttribute('data-open', 'true');
      if (pending && pending.location) r.navigateToLocation(pending.location);
      else if (pending && pending.page >= 0) r.navigateToPage(pending.page);
      // A library search hit is marked where the book opens, as a hit of the find is.
      var words = pending && pending.hit ? pending.hit.getHighlightLocations(r) : null;
      if (words && words.length) {
        showHit({startLocation: words[0].startLocation, endLocation: words[words.length - 1].endLocation,
                 text: words.map(function (w) { return w.text || ''; }).join(' ')}, null);
      }
      pending = null;
      showContents();
      showNotes();
      showPageState();
      Lumo.status('Reading \u201c' + $('reading-view').getAttribute('data-title') + '\u201d.');
      var canvas = document.querySelector('#book-host canvas');
      if (canvas) canvas.focus();
    });
    r.registerEventListener(E.SCROLL_UPDATE, function () { showPageState(); });
    // A PDF page's size in pixels at the screen's resolution: the page keeps its shape.
    r.registerEventListener(E.NATURAL_SIZE_CHANGE, function (self, size) {
      if (!size || !(size.naturalWidth > 0) || !(size.naturalHeight > 0)) return;
      page.ratio = size.naturalHeight / size.naturalWidth;
      if (r === reader) layOutPage();
    });
    r.registerEventListener(E.SELECTION_END, function (self, event) {
      var info = event && event.selectionInfo;
      selection = info && info.startLocation ? info : null;
      if (selection) currentHit = null;
      if (selection) Lumo.status('Selected: \u201c' + String(selection.text || '').slice(0, 60) + '\u201d');
    });
    r.registerEventListener(E.BOUNCING_BALL_UPDATE, function (self, boxes) { markWord(boxes); });
    // Reading aloud goes on with the next screen until the book ends.
    r.registerEventListener(E.SCREEN_END, function () {
      if (r !== reader) return;
      clearTimeout(speechCheck);  // it spoke a whole screen
      var before = r.getStringForLocation(r.currentLocation);
      turn(1);
      if (r.getStringForLocation(r.currentLocation) === before) {
        $('speech-mark').hidden = true;
        Lumo.status('Reading aloud reached the end of the book.');
        return;
      }
      r.startSpeakingCurrentPage();
    });
    r.registerEventListener(E.ANNOTATION_UPDATE, function () { showNotes(); });
    r.registerEventListener(E.BOOKMARK_UPDATE, function () { showNotes(); });
    r.registerEventListener(E.BOOK_CLOSE, function () {
      $('book-area').removeAttribute('data-open');
    });
  }

  // Opens a library book; why it cannot be opened is shown instead of the page.
  function open(bookEan, where, closed) {
    close();
    onClosed = closed || null;
    var product = Lumo.product(bookEan);
    $('library-view').hidden = true;
    $('reading-view').hidden = false;
    $('reading-view').setAttribute('data-ean', bookEan);
    ['toc', 'find-results', 'annotations', 'bookmarks', 'dictionary'].forEach(function (id) { $(id).innerHTML = ''; });
    found = null;
    // What was typed for the last book, its word and its page, is not this book's.
    $('find-text').value = $('goto-page').value = '';
    $('print-pages').value = '';
    $('page-state').textContent = '';
    if (!product) {
      message('This book is not in the library.');
      return;
    }
    var title = Lumo.titleOf(product);
    $('reading-view').setAttribute('data-title', title);
    var sideloaded = product.tm_sideloaded === true || product.tm_sideloaded === 1;
    if (!sideloaded && !product.isDownloaded) {
      message('\u201c' + title + '\u201d is not downloaded yet. Go back to the library and download it first.');
      return;
    }
    ean = bookEan;
    pending = where || null;
    fillPrinters();
    message('');
    Lumo.status('Opening \u201c' + title + '\u201d\u2026');
    var host = Lumo.el('div', {'class': 'tm-reader', id: READER_ID, product_ean: bookEan, primary: 'true'});
    $('book-host').appendChild(host);
    openTimer = setTimeout(function () {
      if (!$('book-area').hasAttribute('data-open')) message('\u201c' + title + '\u201d did not open.');
    }, OPEN_BOUND_MS);
  }

  function close() {
    clearTimeout(openTimer);
    if (reader) {
      try { reader.stopSpeaking(); } catch (e) { /* the book may be gone */ }
    }
    reader = null;
    speechPaused = false;
    selection = null;
    currentHit = null;
    ean = '';
    page = {ratio: 0, zoom: 1, fit: 'width', scrollTo: null, index: -1};
    layOutPage();
    fontLine = null;
    $('book-host').innerHTML = '';
    $('book-area').removeAttribute('data-open');
    $('speech-mark').hidden = true;
    message('');
  }

  var closeAnyway = false;  // the reader chose to close the book although marks still wait
  function backToLibrary() {
    // The waiting marks belong to the open book: closing it gives them up, so the reader is
    // asked first.
    if (waitingCheck && !closeAnyway) {
      storeWaiting();
      if (waitingCheck) {
        closeAnyway = true;
        Lumo.status('A mark of this book is not stored yet: the library\u2019s store is in use by another program. ' +
                    'Stay in the book until it is stored, or go back to the library again to close the book without it.', true);
        return;
      }
    }
    closeAnyway = false;
    var closing = reader;
    if (Lumo.apis.cirrolink.products.persistAllProductStates) Lumo.apis.cirrolink.products.persistAllProductStates();
    close();
    $('reading-view').hidden = true;
    $('library-view').hidden = false;
    // What was said about the book ("Bookmark added.") is not about the library.
    Lumo.status('');
    // What still waited is lost now, and the reader is told.
    if (waitingCheck && closing) storeWaiting(closing);
    if (onClosed) onClosed();
  }

  // A sync brought changes: another device's notes may be among them, so the open book reads
  // its notes again.
  function changed(eans) {
    if (!reader || !eans.length) return;
    reader.refresh();
    showNotes();
  }

  function onKey(e) {
    if (!isOpen() || !reader) return;
    var t = e.target;
    // Find in the book is one key away from anywhere in the reading view.
    if (e.ctrlKey && !e.altKey && (e.key === 'f' || e.key === 'F')) {
      e.preventDefault();
      $('find-text').focus();
      $('find-text').select();
      return;
    }
    // F3 and Shift+F3 step through the hits from anywhere; Enter in the find field does too.
    var typed = $('find-text').value.trim();
    if ((e.key === 'F3' || (e.key === 'Enter' && t === $('find-text'))) && !e.ctrlKey && !e.altKey) {
      e.preventDefault();
      e.stopPropagation();
      if (typed) find(typed, e.shiftKey ? -1 : 1);
      return;
    }
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
    var handled = true;
    if (e.ctrlKey && (e.key === '+' || e.key === '=')) setFont(2);
    else if (e.ctrlKey && (e.key === '-' || e.key === '_')) setFont(-2);
    else if (e.ctrlKey || e.altKey || e.metaKey) handled = false;
    else if (fixedPages() && (e.key === 'ArrowDown' || e.key === 'ArrowUp'))
      scrollOrTurn(e.key === 'ArrowDown' ? LINE_STEP : -LINE_STEP);
    else if (fixedPages() && (e.key === 'PageDown' || e.key === 'PageUp' || (e.key === ' ' && !(t && t.tagName === 'BUTTON'))))
      scrollOrTurn((e.key === 'PageUp' || (e.key === ' ' && e.shiftKey) ? -1 : 1) * Math.max(LINE_STEP, $('book-area').clientHeight - LINE_STEP));
    else if (e.key === 'ArrowRight' || e.key === 'ArrowDown' || e.key === 'PageDown') turn(1);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp' || e.key === 'PageUp') turn(-1);
    else if (e.key === ' ' && t && t.tagName === 'BUTTON') handled = false;
    else if (e.key === ' ') turn(e.shiftKey ? -1 : 1);
    else if (e.key === 'Escape') backToLibrary();
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  }

  function init() {
    if (!scaffold) return;
    // The page hears of the reader under the element's id.
    scaffold.app.registerEventListener(READER_ID, function (name, r) {
      reader = r;
      listen(r);
    });
    // Ctrl and the wheel reach the page as the program's zoom event.
    scaffold.app.registerEventListener(scaffold.EVENTS.ZOOM, function (info) {
      if (!isOpen() || !info || !info.delta) return;
      setFont(info.delta > 0 ? 2 : -2);
    });
    // Closing the program while marks wait would drop them unsaid: one more try, then the window
    // stays open once (the program asks only once) and the page says why.
    scaffold.app.registerEventListener(scaffold.EVENTS.APP_CLOSE, function () {
      if (!waitingCheck) return true;
      storeWaiting();
      if (!waitingCheck) return true;
      Lumo.status('A mark of this book is not stored yet: the library\u2019s store is in use by another program. ' +
                  'Stay in the program until it is stored, or close the program again to close it without the mark.', true);
      return false;
    });
    // Captured, so that the book's canvas, which takes the keys it gets, still turns pages.
    window.addEventListener('keydown', onKey, true);
    $('back-to-library').onclick = backToLibrary;
    $('page-back').onclick = function () { turn(-1); };
    $('page-forward').onclick = function () { turn(1); };
    $('font-smaller').onclick = function () { setFont(-2); };
    $('font-larger').onclick = function () { setFont(2); };
    $('fit-page').onclick = function () { zoom('page'); };
    $('fit-width').onclick = function () { zoom('width'); };
    // At a page's foot (top) a new push of the wheel turns to the next page (the one before); the
    // push that brought the page there only scrolls, so that the reader sees the foot first.
    var lastWheel = -Infinity;
    $('book-area').addEventListener('wheel', function (e) {
      var gap = e.timeStamp - lastWheel;
      lastWheel = e.timeStamp;
      if (!isOpen() || !fixedPages() || e.ctrlKey || !e.deltaY) return;
      var area = $('book-area'), down = e.deltaY > 0;
      var room = down ? area.scrollHeight - area.clientHeight - area.scrollTop : area.scrollTop;
      if (room > 1) return;
      e.preventDefault();
      if (gap < WHEEL_PUSH_MS) return;
      page.scrollTo = down ? 'top' : 'bottom';
      turn(down ? 1 : -1);
    }, {passive: false});
    // A new window size keeps the fit the reader chose.
    new ResizeObserver(function () { if (isOpen()) layOutPage(); }).observe($('book-area'));
    $('goto-form').onsubmit = function (e) { e.preventDefault(); goTo($('goto-page').value); };
    $('find-form').onsubmit = function (e) { e.preventDefault(); find($('find-text').value.trim()); };
    $('highlight').onclick = function () { annotate(''); };
    $('add-note').onclick = function () {
      var note = $('note-text').value.trim();
      if (!note) {
        Lumo.status('Type the note first, then choose Add note.', true);
        $('note-text').focus();
        return;
      }
      annotate(note);
      $('note-text').value = '';
    };
    $('add-bookmark').onclick = bookmark;
    $('copy-citation').onclick = copyCitation;
    $('define').onclick = define;
    $('speak').onclick = speak;
    $('speak-pause').onclick = function () { stopSpeaking(true); };
    $('speak-stop').onclick = function () { stopSpeaking(false); };
    $('print').onclick = print;
  }

  init();
  return {open: open, close: close, changed: changed, annotate: annotate, isOpen: isOpen};
})();
