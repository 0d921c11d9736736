// What the start page's scripts share: the program interface (handed out once per page), the
// status line, and return codes put into words.
var Lumo = (function () {
  'use strict';
  var apis = typeof getApis === 'function' ? getApis() : null;
  var scaffold = apis && apis.scaffold;
  var statusLine = document.getElementById('status');

  var WORDS = {
    1001: 'The connection to the service failed.',
    1003: 'This account is already registered.',
    1004: 'Nobody is signed in, or the account is not known to the service.',
    1005: 'It was not found.',
    1006: 'The service refused the request.',
    1007: 'The request was not valid.',
    1008: 'The library database could not be read or written.',
    1009: 'Something went wrong.',
    1011: 'The same operation is already running; try again when it has finished.',
    1012: 'The service sent an answer that could not be read.',
    1013: 'The file already exists.',
    1015: 'The service refused the request.',
    1016: 'The service has a problem; try again later.',
    1017: 'There is no connection to the network.',
    1018: 'This kind of file is not supported.',
    1020: 'Something went wrong; please try again.',
    1021: 'The download was cancelled.',
    1028: 'The library database could not be read or written.',
    1029: 'The e-mail address or the password is not right.',
    1031: 'The library database is damaged.',
    1033: 'The computer\'s date or the service\'s certificate is not valid.',
    1034: 'It is already there.',
    1036: 'A password is needed.',
    1039: 'Cancelled.',
    1040: 'The service did not answer in time.',
    1041: 'The file could not be copied into the library.',
    1042: 'The program is not ready yet.',
    1043: 'No text is selected.',
    1044: 'Samples are not supported.',
    2106: 'The account has no school set.'
  };

  // Network faults by the transport's error number: they name the service that failed, since
  // the network itself is usually fine when one service does not answer.
  var SERVICE_WORDS = {
    12002: ' did not answer in time.',
    12029: ' did not answer.',
    12030: ' broke off the connection.',
    12031: ' broke off the connection.',
    12038: '\u2019s certificate is not trusted (it is made out for another name).',
    12045: '\u2019s certificate is not trusted.',
    12169: '\u2019s certificate is not trusted.'
  };

  // A return code as the page gets it: null for success, else an error object.
  function failed(rc) { return !!(rc && rc.failed); }

  // The library's store was held by another program (busy or locked): worth trying again.
  function storeInUse(rc) {
    var native = rc ? (rc.extendedCode | 0) & 0xff : 0;
    return failed(rc) && rc.legacyErrorCode === 1028 && (native === 5 || native === 6);
  }
  var IN_USE = 'The library\u2019s store is in use by another program.';

  // about: {service: who was asked ("The cloud service" unless given), kept: what is safe anyway}.
  function words(rc, about) {
    if (!failed(rc)) return 'Done.';
    about = about || {};
    var number = rc.legacyErrorCode;
    var inUse = storeInUse(rc);
    var service = !inUse && SERVICE_WORDS[rc.extendedCode];
    // A full disk is said as such, with its folder, whatever the code of the step that met it.
    var full = /^The disk is full: /.test(rc.text || '');
    var text = service ? (about.service || 'The cloud service') + service
                       : full ? rc.text : inUse ? IN_USE
                       : WORDS[number] || rc.text || rc.description || 'Something went wrong.';
    if ((full || inUse) && about.kept) text += ' ' + about.kept;
    if (service && about.kept) text += ' ' + about.kept;
    var detail = rc.text && !full && !inUse && rc.text !== text ? ' (' + rc.text + ')' : '';
    return text + detail + ' [' + (rc.code || number) + ']';
  }

  function status(text, isError) {
    statusLine.textContent = text;
    statusLine.className = isError ? 'error' : '';
    if (isError) log('page error: ' + text);
  }

  // Reports a service's answer; true when it succeeded.
  function report(what, rc, about) {
    if (failed(rc)) {
      status(what + ': ' + words(rc, about), true);
      return false;
    }
    return true;
  }

  function log(text) {
    var app = scaffold && scaffold.app;
    if (app && app.logMessage) {
      try { app.logMessage(text); } catch (e) { /* logging never breaks the page */ }
    }
  }

  function el(tag, attributes, children) {
    var node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) {
      if (name === 'text') node.textContent = attributes[name];
      else if (name === 'onclick') node.addEventListener('click', attributes[name]);
      else node.setAttribute(name, attributes[name]);
    });
    (children || []).forEach(function (child) {
      if (child) node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  }

  function button(label, action, attributes) {
    var b = el('button', attributes || {}, [label]);
    b.type = 'button';
    b.addEventListener('click', action);
    return b;
  }

  function titleOf(product) {
    var titles = product.getTitles ? product.getTitles() : null;
    return (titles && titles.length && titles[0]) || product.title || product.ean;
  }

  function authorsOf(product) {
    var authors = product.getAuthors ? product.getAuthors() : null;
    if (!authors || !authors.length) return '';
    return authors.map(function (a) { return a.fullName || [a.firstName, a.lastName].join(' '); })
        .join(', ');
  }

  function product(ean) {
    var products = apis && apis.cirrolink && apis.cirrolink.products;
    return products && ean ? products.fetchProductByEan(ean) : null;
  }

  return {
    apis: apis,
    scaffold: scaffold,
    failed: failed,
    storeInUse: storeInUse,
    words: words,
    status: status,
    report: report,
    log: log,
    el: el,
    button: button,
    titleOf: titleOf,
    authorsOf: authorsOf,
    product: product
  };
})();
